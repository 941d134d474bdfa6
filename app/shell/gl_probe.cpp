// Kept apart from the shell: the EGL headers may pull in the X11 ones, whose names clash.
#include "gl_probe.hpp"

#include <epoxy/egl.h>
#include <epoxy/gl.h>

namespace korvala_app_lib::gtk {

namespace {

// The display, context and surface of the probe, released in reverse order.
class ProbeContext {
 public:
  ProbeContext() = default;
  ProbeContext(const ProbeContext&) = delete;
  ProbeContext& operator=(const ProbeContext&) = delete;
  // `display` is filled in only once eglInitialize has succeeded, so an earlier return leaves
  // nothing to release. The context is unbound first, because EGL puts off destroying a context or
  // surface that is still current.
  ~ProbeContext() {
    if (display == EGL_NO_DISPLAY) return;
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (surface != EGL_NO_SURFACE) eglDestroySurface(display, surface);
    if (context != EGL_NO_CONTEXT) eglDestroyContext(display, context);
    eglTerminate(display);
    eglReleaseThread();
  }

  EGLDisplay display = EGL_NO_DISPLAY;
  EGLContext context = EGL_NO_CONTEXT;
  EGLSurface surface = EGL_NO_SURFACE;
};

}  // namespace

std::optional<std::string> gl_renderer() {
  ProbeContext probe;
  EGLDisplay display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  if (display == EGL_NO_DISPLAY) return std::nullopt;
  EGLint major = 0;
  EGLint minor = 0;
  if (eglInitialize(display, &major, &minor) != EGL_TRUE) return std::nullopt;
  // From here on an early return ends the display through the destructor of `probe`.
  probe.display = display;
  // eglCreateContext makes a context for the API bound at that moment, so this comes first.
  if (eglBindAPI(EGL_OPENGL_ES_API) != EGL_TRUE) return std::nullopt;
  const EGLint config_attributes[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT,
                                      EGL_NONE};
  EGLConfig config = nullptr;
  EGLint configs = 0;
  // The call can succeed with zero matches, which leaves `config` unset; hence the count is
  // checked too.
  if (eglChooseConfig(display, config_attributes, &config, 1, &configs) != EGL_TRUE || configs < 1) {
    return std::nullopt;
  }
  const EGLint context_attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  probe.context = eglCreateContext(display, config, EGL_NO_CONTEXT, context_attributes);
  if (probe.context == EGL_NO_CONTEXT) return std::nullopt;
  // One pixel off screen is enough: glGetString needs a current context, not a window.
  const EGLint surface_attributes[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
  probe.surface = eglCreatePbufferSurface(display, config, surface_attributes);
  if (probe.surface == EGL_NO_SURFACE) return std::nullopt;
  if (eglMakeCurrent(display, probe.surface, probe.surface, probe.context) != EGL_TRUE) return std::nullopt;
  const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  if (name == nullptr) return std::nullopt;
  // The text belongs to GL. The copy is made before `probe` is destroyed and takes the context
  // with it.
  return std::string(name);
}

}  // namespace korvala_app_lib::gtk
