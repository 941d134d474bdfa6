/*
 * Tests the simulator's core from the inside out: store, log and extension hooks first, then
 * scenario lines, the control port, and last the built program as a child process. Within one
 * process the tests reach the simulator object directly, while a client or a raw socket talks to
 * it over loopback. Because the simulator works on its own thread, a test waits for the log or for
 * an answer before it reads the store. The child process can only be reached through its command
 * line, its first line of output, its port and its exit status.
 */
#include <x32sim/control.hpp>
#include <x32sim/scenario.hpp>
#include <x32sim/simulator.hpp>

#include <korvala_core/osc/x32.hpp>

#include <gtest/gtest.h>
#include <veltra_support/testing/matchers.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

// POSIX leaves this declaration to the program. It hands the test's own environment on to the
// child process.
extern char** environ;

namespace x32sim {
namespace {

using korvala_core::osc::Ipv4;
using korvala_core::osc::X32;

std::unique_ptr<Simulator> start_sim() {
  auto started = Simulator::start();
  EXPECT_TRUE(started.ok());
  return std::move(*started);
}

TEST(Simulator, StoresWritesAndIgnoresUnknownAddresses) {
  auto sim = start_sim();
  auto mixer = X32::create(Ipv4::loopback(), sim->port());
  ASSERT_OK(mixer);
  ASSERT_OK(mixer->write("/bus/05/mix/fader", {Arg::Float(0.25f)}));
  ASSERT_OK(mixer->write("/nothing/here", {Arg::Int(1)}));
  // The write to the unknown address is logged too, although nothing is stored for it, hence two
  // entries.
  sim->wait_for_log(2, std::chrono::seconds(2));
  // The fader keeps the nearest of its 1024 steps: 0.25 * 1023 = 255.75, which becomes 256.
  EXPECT_EQ(sim->get("/bus/05/mix/fader"), std::vector<Arg>{Arg::Float(static_cast<float>(256.0 / 1023.0))});
  EXPECT_FALSE(sim->get("/nothing/here").has_value());
  EXPECT_FAILS_WITH(mixer->query_until("/nothing/here", mixer->clock().steady_now() + std::chrono::milliseconds(30)),
                    "Geen teruglezing van /nothing/here");
}

TEST(Simulator, LogsUndecodableDatagramsWithTheDecodersText) {
  auto sim = start_sim();
  auto socket = korvala_core::osc::UdpSocket::bind(Ipv4::loopback(), 0);
  ASSERT_OK(socket);
  // An OSC string ends in a zero byte and is padded to a multiple of four. These five bytes have
  // neither, so no address can be read and the log entry's address stays empty.
  const korvala_core::osc::Bytes truncated{'/', 'i', 'n', 'f', 'o'};
  ASSERT_OK(socket->send_to(sim->endpoint(), truncated));
  ASSERT_TRUE(sim->wait_for_log(1, std::chrono::seconds(2)));
  const auto log = sim->log();
  EXPECT_EQ(log[0].address, "");
  EXPECT_EQ(log[0].decode_error, "OSC-string ontbreekt");
  EXPECT_EQ(log[0].from.port, socket->local_port());
}

TEST(Simulator, GrowsByHandlersWriteObserversAndTickers) {
  auto sim = start_sim();
  // Takes the place of the built-in answer: the client gets this one Int instead of the identity
  // texts.
  sim->add_handler("/xinfo", [](Context& context, const Message&) { context.answer({"/xinfo", {Arg::Int(7)}}); });
  // A write observer in the way a stereo link moves the right fader with the left one.
  sim->add_write_observer([](Context& context, const Message& message) {
    if (message.address == "/bus/01/mix/fader") context.store().set("/bus/02/mix/fader", message.args);
  });
  auto listener = korvala_core::osc::UdpSocket::bind(Ipv4::loopback(), 0);
  ASSERT_OK(listener);
  const korvala_core::osc::Endpoint to{Ipv4::loopback(), listener->local_port()};
  // A ticker is called again and again. The flag lives in the closure, which is why the lambda is
  // mutable, and limits it to one packet.
  sim->add_ticker([to, sent = false](Context& context) mutable {
    if (sent) return;
    sent = true;
    context.send_raw_to(to, korvala_core::osc::encode("/tick", {}), context.now());
  });

  auto mixer = X32::create(Ipv4::loopback(), sim->port());
  ASSERT_OK(mixer);
  EXPECT_EQ(*mixer->query_until("/xinfo"), std::vector<Arg>{Arg::Int(7)});
  ASSERT_OK(mixer->write("/bus/01/mix/fader", {Arg::Float(0.25f)}));
  // The observer sees the value the store kept on its grid, not the written one.
  EXPECT_EQ(*mixer->scalar("/bus/02/mix/fader"), static_cast<float>(256.0 / 1023.0));

  ASSERT_OK(listener->set_read_timeout(std::chrono::seconds(2)));
  korvala_core::osc::Bytes buffer(100);
  auto got = listener->receive(buffer);
  ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  buffer.resize((*got)->size);
  EXPECT_EQ(buffer, korvala_core::osc::encode("/tick", {}));
}

TEST(Scenario, AppliesEachKindOfLine) {
  auto sim = start_sim();
  // Order matters here: "fault silent" is followed by "fault silent off", and the check below sees
  // the last one. In a set line each value has its type letter before it, and quotes keep two
  // words together as one text.
  for (const char* line : {"# a comment", "", "set /status s Active s \"two words\"", "set /config/buslink/13-14 i 1",
                           "set /bus/01/mix/fader f 0.5", "answer /config/routing/routswitch i 1",
                           "node /config/routing/IN AN1-8 B9-16 AN17-24 AN25-32", "fault silent",
                           "fault silent off", "fault drop-answers 2", "fault delay-ms 15", "fault other-port before",
                           "fault node-address-without-slash on", "fault silent-address /info"}) {
    SCOPED_TRACE(line);
    EXPECT_OK(apply_scenario_line(*sim, line));
  }
  EXPECT_EQ(sim->get("/status"), (std::vector<Arg>{Arg::Text("Active"), Arg::Text("two words")}));
  EXPECT_EQ(sim->get("/bus/01/mix/fader"), std::vector<Arg>{Arg::Float(0.5f)});
  const Faults faults = sim->faults();
  EXPECT_FALSE(faults.silent);
  EXPECT_EQ(faults.drop_answers, 2);
  EXPECT_EQ(faults.answer_delay, std::chrono::milliseconds(15));
  EXPECT_EQ(faults.other_port, OtherPort::kBefore);
  EXPECT_TRUE(faults.node_address_without_slash);
  EXPECT_TRUE(faults.silent_addresses.contains("/info"));

  // Each line has its own mistake, such as an address without a slash, a value that does not fit
  // its type, an unknown type letter, a missing value or a quote left open.
  for (const char* bad : {"set status i 1", "set /a i x", "set /a q 1", "set /a i", "fault nonsense",
                          "fault delay-ms -3", "fault other-port sometimes", "jump /a", "set /a s \"open"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(apply_scenario_line(*sim, bad).ok());
  }
}

// Sends a text to the control port at `port` and answers its reply, "(no reply)" without one.
std::function<std::string(std::string_view)> control_client(std::uint16_t port) {
  // std::function needs a target that can be copied. With the shared pointer, copies of the client
  // ask from the same socket, and the socket lives as long as the last of them.
  auto socket = std::make_shared<korvala_core::osc::UdpSocket>(korvala_core::osc::UdpSocket::bind(Ipv4::loopback(), 0).value());
  EXPECT_OK(socket->set_read_timeout(std::chrono::seconds(2)));
  return [socket, port](std::string_view text) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    EXPECT_OK(socket->send_to({Ipv4::loopback(), port}, bytes));
    korvala_core::osc::Bytes buffer(65535);
    auto got = socket->receive(buffer);
    if (!got.ok() || !*got) return std::string("(no reply)");
    return std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>((*got)->size));
  };
}

TEST(ControlServer, AppliesLinesAndReportsTheLog) {
  auto sim = start_sim();
  auto control = ControlServer::start(*sim, Ipv4::loopback(), 0);
  ASSERT_OK(control);
  const auto ask = control_client((*control)->port());
  // Several lines may travel in one datagram; they get a single reply.
  EXPECT_EQ(ask("set /status s Active\nfault drop-answers 1\n"), "ok\n");
  EXPECT_EQ(sim->get("/status"), std::vector<Arg>{Arg::Text("Active")});
  EXPECT_EQ(sim->faults().drop_answers, 1);
  EXPECT_EQ(ask("set /a i 1\nfault nonsense"), "error: unknown fault: nonsense\n");

  auto mixer = X32::create(Ipv4::loopback(), sim->port());
  ASSERT_OK(mixer);
  ASSERT_OK(mixer->write("/bus/01/mix/fader", {Arg::Float(0.5f)}));
  ASSERT_TRUE(sim->wait_for_log(1, std::chrono::seconds(2)));
  EXPECT_EQ(ask("log"), "0.000 /bus/01/mix/fader f:0.5\n");
  EXPECT_EQ(ask("clear-log"), "ok\n");
  EXPECT_TRUE(sim->log().empty());
}

TEST(ControlServer, HandsOutEachKeptWriteOnceInWholeLines) {
  auto sim = start_sim();
  auto control = ControlServer::start(*sim, Ipv4::loopback(), 0);
  ASSERT_OK(control);
  const auto ask = control_client((*control)->port());
  EXPECT_EQ(ask("take-writes"), "left 0\n");

  auto mixer = X32::create(Ipv4::loopback(), sim->port());
  ASSERT_OK(mixer);
  // The console's grid keeps 0.3 of the send level; the query is no write.
  ASSERT_OK(mixer->write("/ch/17/mix/05/level", {Arg::Float(0.3f)}));
  ASSERT_OK(mixer->write("/ch/17/mix/05/on", {Arg::Int(0)}));
  // Without arguments this is a query. It counts as the third log entry but must be absent from
  // take-writes.
  ASSERT_OK(mixer->write("/ch/17/mix/05/level", {}));
  ASSERT_TRUE(sim->wait_for_log(3, std::chrono::seconds(2)));
  const auto kept = sim->get("/ch/17/mix/05/level");
  ASSERT_TRUE(kept.has_value());
  // The expected text is built from the stored value, because the write is handed out as kept on
  // the grid, not as the 0.3 that was sent. "left" tells how many writes still wait.
  EXPECT_EQ(ask("take-writes"), "/ch/17/mix/05/level f:" + kept->front().text() + "\n/ch/17/mix/05/on i:0\nleft 0\n");
  EXPECT_EQ(ask("take-writes"), "left 0\n");

  // More than one reply holds: whole lines in each, in order, none twice.
  // In rounds of 100, which the receive buffer holds.
  for (int i = 0; i < 3000; ++i) {
    ASSERT_OK(mixer->write("/ch/18/mix/05/on", {Arg::Int(i % 2)}));
    if (i % 100 == 99) {
      // Three entries come from the part above and i + 1 from this loop, so the first wait, at i =
      // 99, is for 103. This relies on take-writes leaving the log itself at full length.
      ASSERT_TRUE(sim->wait_for_log(static_cast<std::size_t>(3 + i + 1), std::chrono::seconds(10)));
    }
  }
  std::vector<std::string> lines;
  std::vector<std::string> lefts;
  // The limit of ten replies ends the loop even if the count never gets down to 0.
  for (int replies = 0; replies < 10; ++replies) {
    std::istringstream text(ask("take-writes"));
    for (std::string line; std::getline(text, line);) (line.starts_with("left ") ? lefts : lines).push_back(line);
    if (lefts.back() == "left 0") break;
  }
  ASSERT_EQ(lines.size(), 3000u);
  // The values were written as 0, 1, 0, 1, so a single line lost, doubled or out of turn breaks
  // the pattern; the count of 3000 above covers losses in pairs.
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], "/ch/18/mix/05/on i:" + std::to_string(i % 2));
  EXPECT_GT(lefts.size(), 1u);
  EXPECT_EQ(lefts.back(), "left 0");
}

// Starts the x32sim program with `args` and reads the port from its first line.
class SimProcess {
 public:
  explicit SimProcess(std::vector<std::string> args) {
    // The program is built beside this test binary.
    const std::string program = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "x32sim").string();
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end, which is how its first line
    // reaches this process.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // A failed start is stored as -1, so stop() has nothing to signal or wait for.
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // This process has closed its own write end by now. If the program exits without printing, the
    // read therefore returns 0 and the loop ends; with that end still open it would block for
    // good.
    std::string line;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(fds[0]);
    first_line_ = line;
    const auto colon = line.rfind(':');
    if (colon != std::string::npos) port_ = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
  }
  ~SimProcess() { (void)stop(); }

  // SIGTERM and the exit status; -1 when it did not exit normally.
  int stop() {
    // The guard matters beyond a double stop: kill with 0 or -1 would signal a whole group of
    // processes instead of one child. After a stop the id is -1 again, so the destructor does
    // nothing more.
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::uint16_t port() const { return port_; }
  const std::string& first_line() const { return first_line_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string first_line_;
};

TEST(SimProgram, ServesTheIdentityAndScenarioFromTheCommandLine) {
  veltra_testing::TempDir dir;
  const auto scenario = dir.path() / "stage.txt";
  // The unnamed stream is closed at the end of this statement, so the file is complete before the
  // program starts and reads it.
  std::ofstream(scenario) << "set /config/buslink/13-14 i 1\nfault other-port before\n";
  SimProcess process({"--bind", "127.0.0.1", "--port", "0", "--model", "X32C", "--firmware", "4.10", "--name",
                      "Podium", "--scenario", scenario.string()});
  ASSERT_NE(process.port(), 0) << process.first_line();
  auto mixer = X32::create(Ipv4::loopback(), process.port());
  ASSERT_OK(mixer);
  auto info = mixer->query_until("/info");
  ASSERT_OK(info);
  EXPECT_EQ(*info, (std::vector<Arg>{Arg::Text("V2.07"), Arg::Text("Podium"), Arg::Text("X32C"), Arg::Text("4.10")}));
  auto linked = mixer->scalar("/config/buslink/13-14");
  ASSERT_OK(linked);
  EXPECT_EQ(*linked, 1.0);
  // Status 0 means the program caught SIGTERM and ended by itself; killed by the signal, it would
  // give -1.
  EXPECT_EQ(process.stop(), 0);
}

TEST(SimProgram, RefusesABadScenario) {
  veltra_testing::TempDir dir;
  const auto scenario = dir.path() / "bad.txt";
  std::ofstream(scenario) << "set /a i 1\nfault nonsense\n";
  SimProcess process({"--bind", "127.0.0.1", "--port", "0", "--scenario", scenario.string()});
  EXPECT_EQ(process.port(), 0);
  // The program has ended on its own, but its status is kept until it is waited for. The signal
  // sent by stop() no longer changes that, so the 1 is the program's own refusal.
  EXPECT_EQ(process.stop(), 1);
}

}  // namespace
}  // namespace x32sim
