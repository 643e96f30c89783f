// The record of optional callbacks through which the engine reports to its caller.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace io {

struct ProgressConsumer {
  // Fraction done, 0..1.
  std::function<void(double)> on_progress;
  std::function<void()> on_pause_progress;
  std::function<void()> on_resume_progress;
  // In the engine: the path of the file being worked on.
  std::function<void(std::string_view)> on_progress_label;
  // The engine sends every message at level "debug".
  std::function<void(std::string_view level, std::string_view text)> on_message;

  void Progress(double alpha) const {
    if (on_progress) on_progress(alpha);
  }
  void PauseProgress() const {
    if (on_pause_progress) on_pause_progress();
  }
  void ResumeProgress() const {
    if (on_resume_progress) on_resume_progress();
  }
  void ProgressLabel(std::string_view label) const {
    if (on_progress_label) on_progress_label(label);
  }
  void Message(std::string_view level, std::string_view text) const {
    if (on_message) on_message(level, text);
  }
  void Debug(std::string_view text) const { Message("debug", text); }
};

// Helpers for a consumer that may itself be absent.
inline void Progress(const ProgressConsumer* c, double alpha) {
  if (c) c->Progress(alpha);
}
inline void PauseProgress(const ProgressConsumer* c) {
  if (c) c->PauseProgress();
}
inline void ResumeProgress(const ProgressConsumer* c) {
  if (c) c->ResumeProgress();
}
inline void ProgressLabel(const ProgressConsumer* c, std::string_view label) {
  if (c) c->ProgressLabel(label);
}
inline void Debug(const ProgressConsumer* c, std::string_view text) {
  if (c) c->Debug(text);
}

}  // namespace io
