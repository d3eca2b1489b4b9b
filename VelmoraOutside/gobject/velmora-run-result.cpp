/*
 * Holds what a tool run came to as a GObject whose fields are written once and then only read. The
 * C++ side enters through runResultOf, which turns a finished Outside::RunResult into the object,
 * and the accessors hand its fields to C callers. Each accessor first checks the type of its
 * argument and gives a neutral value when that check fails.
 */
#include "VelmoraOutside/gobject/velmora-run-result.h"

#include "VelmoraOutside/gobject/velmora-conversions.h"

struct _VelmoraRunResult {
  GObject parent_instance;
  gboolean has_status;
  int status;
  gboolean ended_by_signal;
  VelmoraRunStop stopped_by;
  GBytes* output;
};

G_DEFINE_FINAL_TYPE(VelmoraRunResult, velmora_run_result, G_TYPE_OBJECT)

static void velmora_run_result_finalize(GObject* object) {
  // g_clear_pointer skips null, so an object whose output was never filled in can be finalized
  // too.
  g_clear_pointer(&VELMORA_RUN_RESULT(object)->output, g_bytes_unref);
  G_OBJECT_CLASS(velmora_run_result_parent_class)->finalize(object);
}

static void velmora_run_result_class_init(VelmoraRunResultClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = velmora_run_result_finalize;
}

static void velmora_run_result_init(VelmoraRunResult*) {}

gboolean velmora_run_result_has_status(VelmoraRunResult* self) {
  g_return_val_if_fail(VELMORA_IS_RUN_RESULT(self), FALSE);
  return self->has_status;
}

int velmora_run_result_get_status(VelmoraRunResult* self) {
  g_return_val_if_fail(VELMORA_IS_RUN_RESULT(self), 0);
  return self->status;
}

gboolean velmora_run_result_get_ended_by_signal(VelmoraRunResult* self) {
  g_return_val_if_fail(VELMORA_IS_RUN_RESULT(self), FALSE);
  return self->ended_by_signal;
}

VelmoraRunStop velmora_run_result_get_stopped_by(VelmoraRunResult* self) {
  g_return_val_if_fail(VELMORA_IS_RUN_RESULT(self), VELMORA_RUN_STOP_NONE);
  return self->stopped_by;
}

GBytes* velmora_run_result_get_output(VelmoraRunResult* self) {
  g_return_val_if_fail(VELMORA_IS_RUN_RESULT(self), nullptr);
  return self->output;
}

char* velmora_run_result_dup_text(VelmoraRunResult* self) {
  g_return_val_if_fail(VELMORA_IS_RUN_RESULT(self), nullptr);
  gsize size = 0;
  const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(self->output, &size));
  // Wraps a copy of the bytes in a temporary RunResult so that its text() does the conversion; the
  // string given back is a separate copy, which the caller frees with g_free.
  const velmora::RunResult result{std::nullopt, velmora::Bytes(data, data + size)};
  return g_strdup(result.text().c_str());
}

namespace velmora {

VelmoraRunResult* GObjectValues::runResultOf(Outside::RunResult result) {
  auto* made = static_cast<VelmoraRunResult*>(g_object_new(VELMORA_TYPE_RUN_RESULT, nullptr));
  made->has_status = result.status.has_value();
  // A missing status also reads as 0, so has_status alone tells it from an exit code of 0.
  made->status = result.status.value_or(0);
  made->ended_by_signal = result.endedBySignal.value_or(false);
  made->stopped_by = VELMORA_RUN_STOP_NONE;
  if (result.stoppedBy) {
    switch (*result.stoppedBy) {
      case RunResult::Stop::timeLimit:
        made->stopped_by = VELMORA_RUN_STOP_TIME_LIMIT;
        break;
      case RunResult::Stop::cancel:
        made->stopped_by = VELMORA_RUN_STOP_CANCEL;
        break;
      case RunResult::Stop::outputLimit:
        made->stopped_by = VELMORA_RUN_STOP_OUTPUT_LIMIT;
        break;
    }
  }
  // Moves the output to the heap and lets the GBytes point into it, so that even a large output is
  // not copied. The free function deletes the buffer with the last reference.
  auto* output = new Bytes(std::move(result.output));
  made->output = g_bytes_new_with_free_func(
      output->data(), output->size(), [](gpointer held) { delete static_cast<Bytes*>(held); },
      output);
  return made;
}

}  // namespace velmora
