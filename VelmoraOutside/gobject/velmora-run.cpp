/*
 * Collects what a run asks for in a GObject and translates it for the C++ side. The constructor
 * and the setters keep copies of the strings and lists, and a reference to the input, so callers
 * may free their own at once. helperRunOf then copies everything into a HelperRun, which later
 * calls of the setters no longer reach.
 */
#include "VelmoraOutside/gobject/velmora-run.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "VelmoraOutside/gobject/velmora-conversions.h"

struct _VelmoraRun {
  GObject parent_instance;
  char* id;
  char* executable;
  char** arguments;
  char* directory;     // or null
  char** environment;  // or null
  GBytes* input;       // or null
  double timeout;
  gboolean discards_errors;
};

G_DEFINE_FINAL_TYPE(VelmoraRun, velmora_run, G_TYPE_OBJECT)

static void velmora_run_finalize(GObject* object) {
  VelmoraRun* self = VELMORA_RUN(object);
  g_free(self->id);
  g_free(self->executable);
  g_strfreev(self->arguments);
  g_free(self->directory);
  g_strfreev(self->environment);
  g_clear_pointer(&self->input, g_bytes_unref);
  G_OBJECT_CLASS(velmora_run_parent_class)->finalize(object);
}

static void velmora_run_class_init(VelmoraRunClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = velmora_run_finalize;
}

// Nothing to set: GObject zeroes a new instance, which leaves the optional pointers null, the
// timeout 0 and discards_errors FALSE.
static void velmora_run_init(VelmoraRun*) {}

VelmoraRun* velmora_run_new(const char* id, const char* executable, const char* const* arguments) {
  g_return_val_if_fail(id != nullptr && executable != nullptr, nullptr);
  auto* self = static_cast<VelmoraRun*>(g_object_new(VELMORA_TYPE_RUN, nullptr));
  self->id = g_strdup(id);
  self->executable = g_strdup(executable);
  // Null arguments are stored as an empty list, so the field is never null after this function and
  // helperRunOf can walk it without a check.
  static const char* const none[] = {nullptr};
  self->arguments = g_strdupv(const_cast<char**>(arguments != nullptr ? arguments : none));
  return self;
}

const char* velmora_run_get_id(VelmoraRun* self) {
  g_return_val_if_fail(VELMORA_IS_RUN(self), nullptr);
  return self->id;
}

const char* velmora_run_get_executable(VelmoraRun* self) {
  g_return_val_if_fail(VELMORA_IS_RUN(self), nullptr);
  return self->executable;
}

const char* const* velmora_run_get_arguments(VelmoraRun* self) {
  g_return_val_if_fail(VELMORA_IS_RUN(self), nullptr);
  return self->arguments;
}

void velmora_run_set_directory(VelmoraRun* self, const char* directory) {
  g_return_if_fail(VELMORA_IS_RUN(self));
  g_free(self->directory);
  // g_strdup gives null for null, so passing null takes an earlier choice back.
  self->directory = g_strdup(directory);
}

void velmora_run_set_environment(VelmoraRun* self, const char* const* environment) {
  g_return_if_fail(VELMORA_IS_RUN(self));
  g_strfreev(self->environment);
  // As with the folder, null stays null here. It differs from an empty list: null leaves the
  // environment unset in the HelperRun, an empty list sets an empty one.
  self->environment = g_strdupv(const_cast<char**>(environment));
}

void velmora_run_set_input(VelmoraRun* self, GBytes* input) {
  g_return_if_fail(VELMORA_IS_RUN(self));
  g_clear_pointer(&self->input, g_bytes_unref);
  // A reference is enough in place of a copy, because a GBytes never changes.
  if (input != nullptr) self->input = g_bytes_ref(input);
}

void velmora_run_set_timeout(VelmoraRun* self, double seconds) {
  g_return_if_fail(VELMORA_IS_RUN(self));
  self->timeout = seconds;
}

void velmora_run_set_discards_errors(VelmoraRun* self, gboolean discards) {
  g_return_if_fail(VELMORA_IS_RUN(self));
  self->discards_errors = discards;
}

namespace velmora {

HelperRun GObjectValues::helperRunOf(VelmoraRun* run) {
  HelperRun asked;
  asked.id = run->id;
  asked.executable = run->executable;
  for (char** argument = run->arguments; *argument != nullptr; ++argument)
    asked.arguments.emplace_back(*argument);
  // Optional parts are assigned only when they were given; otherwise the HelperRun keeps its own
  // defaults.
  if (run->directory != nullptr) asked.directory = run->directory;
  if (run->environment != nullptr) {
    std::map<std::string, std::string> environment;
    for (char** entry = run->environment; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      // Only the first "=" separates, so "A=b=c" sets A to "b=c". When a name comes twice, the
      // later entry replaces the earlier one.
      const auto equals = text.find('=');
      // An entry without "=" names a variable with an empty value, as the shell's `env` reads it.
      if (equals == std::string_view::npos) {
        environment[std::string(text)] = "";
      } else {
        environment[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
      }
    }
    asked.environment = std::move(environment);
  }
  if (run->input != nullptr) {
    gsize size = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(run->input, &size));
    // Assigned even when there are no bytes, so empty input is passed on as given and not as
    // missing.
    asked.input = Bytes(data, data + size);
  }
  asked.timeout = run->timeout;
  if (run->discards_errors) asked.discardsErrors = true;
  return asked;
}

}  // namespace velmora
