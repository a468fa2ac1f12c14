/*
 * Parses the settings for heavy reads from environment text and runs the counting gate that
 * applies them. Enter takes a place at once or queues an arrival number and sleeps on one
 * condition variable; the ticket's deleter calls Leave, which frees the place and wakes the
 * waiters. Each waiter then judges for itself, under the mutex that guards the queue and the
 * counts, whether it stands first with a place left. ConfigureHeavyReads swaps the process gate's
 * pointer without a lock, so it has to run before other threads use the gate.
 */
#include "read_admission.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

namespace {

Status Refused(const char* name, std::string_view text, const char* what) {
  return Status::Error(std::string(name) + " " + what + ": \"" + std::string(text) + "\"");
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "2", "0.5", "1.250": whole seconds and up to three decimals, as milliseconds.
bool ParseSeconds(std::string_view text, int64_t& millis) {
  const size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? "" : text.substr(dot + 1);
  // Six digits at most keep the sum far inside int64_t, so the from_chars below cannot overflow.
  if (!AllDigits(whole) || whole.size() > 6) return false;
  if (dot != std::string_view::npos && (!AllDigits(fraction) || fraction.size() > 3)) return false;
  int64_t seconds = 0;
  std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
  int64_t ms = 0;
  // Missing decimals count as zeros: "1.25" gives 250 here and 1250 in all.
  for (size_t i = 0; i < 3; ++i) ms = ms * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  millis = seconds * 1000 + ms;
  return true;
}

HeavyReadGate*& ProcessGate() {
  static HeavyReadGate* gate = new HeavyReadGate(HeavyReadSettings{});
  return gate;
}

}  // namespace

Result<HeavyReadSettings> LoadHeavyReadSettings(
    const std::function<const char*(const char*)>& getenv, int readConnections) {
  HeavyReadSettings s;
  s.limit = std::max(1, readConnections / 2);
  if (const char* v = getenv("VANTREL_HEAVY_READS"); v && *v) {
    const std::string_view text(v);
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // AllDigits turns away a leading minus, which from_chars would accept; overflow shows in ec.
    if (!AllDigits(text) || ec != std::errc() || end != text.data() + text.size() || value < 1) {
      return Refused("VANTREL_HEAVY_READS", text, "不是有效的数量 (至少为 1 的整数)");
    }
    s.limit = value;
  }
  if (const char* v = getenv("VANTREL_HEAVY_READ_WAIT"); v && *v) {
    int64_t millis = 0;
    if (!ParseSeconds(v, millis) || millis > 3600 * 1000) {
      return Refused("VANTREL_HEAVY_READ_WAIT", v, "不是有效的秒数 (0 至 3600)");
    }
    s.wait = std::chrono::milliseconds(millis);
  }
  return s;
}

HeavyReadGate::HeavyReadGate(HeavyReadSettings settings) : settings_(settings) {}

HeavyReadGate::Ticket HeavyReadGate::Enter() {
  MutexLock lock(mu_);
  // A newcomer queues behind earlier waiters even when a place is free, otherwise it would
  // overtake them.
  if (queue_.empty() && running_ < settings_.limit) {
    ++running_;
    ++admitted_;
  } else {
    const uint64_t me = nextArrival_++;
    queue_.push_back(me);
    const auto deadline = std::chrono::steady_clock::now() + settings_.wait;
    bool timedOut = false;
    while (!(queue_.front() == me && running_ < settings_.limit)) {
      if (!freed_.WaitUntil(mu_, deadline)) {
        // Looked at once more after the deadline: a place freed at the last moment still admits
        // this caller.
        timedOut = !(queue_.front() == me && running_ < settings_.limit);
        break;
      }
    }
    // Erased by value, because a waiter that timed out may stand anywhere in the queue.
    queue_.erase(std::find(queue_.begin(), queue_.end(), me));
    if (timedOut) {
      ++refused_;
      // The one behind may be next now.
      freed_.SignalAll();
      return nullptr;
    }
    ++running_;
    ++admitted_;
    freed_.SignalAll();  // the next in line looks whether a place is left
  }
  return Ticket(this, [](void* gate) { static_cast<HeavyReadGate*>(gate)->Leave(); });
}

void HeavyReadGate::Leave() {
  {
    MutexLock lock(mu_);
    --running_;
  }
  // Only the front waiter can go on, and waking a single thread might pick another.
  freed_.SignalAll();
}

HeavyReadGate::Figures HeavyReadGate::GetFigures() const {
  MutexLock lock(mu_);
  return Figures{admitted_, refused_, static_cast<int64_t>(queue_.size()), running_};
}

HeavyReadGate& HeavyReads() { return *ProcessGate(); }

void ConfigureHeavyReads(const HeavyReadSettings& settings) {
  // The earlier gate is left in place (not freed): nothing holds it before
  // serving, and a ticket must never outlive its gate.
  ProcessGate() = new HeavyReadGate(settings);
}
