// The fake assistant service as a program, for runs of the real app: it plays the panel's
// conversation on 127.0.0.1, prints "port N" once it listens, appends every request it saw to
// the file named by its argument (one JSON object a line) and ends on SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include <veltra_ruvo/testing/fake_service.hpp>
#include <veltra_ruvo/testing/panel_conversation.hpp>

int main(int argc, char** argv) {
  using veltra_ruvo::testing::FakeService;
  using veltra_ruvo::testing::PanelConversation;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <request log>\n", argv[0]);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the fake's threads, which inherit it

  std::mutex log_mutex;
  std::ofstream log(argv[1], std::ios::app);
  const auto answer = PanelConversation::script();
  FakeService service([&](const veltra_ruvo::testing::SeenRequest& request) {
    {
      const auto header = [&](const char* name) {
        const auto found = request.headers.find(name);
        return found == request.headers.end() ? nlohmann::json(nullptr) : nlohmann::json(found->second);
      };
      std::lock_guard lock(log_mutex);
      log << nlohmann::json{{"method", request.method},    {"target", request.target},
                            {"authorization", header("authorization")}, {"accept", header("accept")},
                            {"user_agent", header("user-agent")},       {"body", request.body}}
                 .dump()
          << std::endl;
    }
    return answer(request);
  });
  std::printf("port %u\n", static_cast<unsigned>(service.port()));
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
