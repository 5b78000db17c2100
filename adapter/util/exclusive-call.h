// One call at a time on an engine the adapter drives: a request works on the loaded context and its
// settings, and a load frees and replaces both, so a call that finds the engine taken is refused
// rather than run on top of the one running.
#pragma once

#include <atomic>

// Takes the engine's flag for the scope when no other call holds it; is_held() tells which.
class exclusive_call {
public:
    explicit exclusive_call(std::atomic<bool> & busy) : busy_(busy), is_held_(!busy.exchange(true)) {}
    ~exclusive_call() {
        if (is_held_) {
            busy_ = false;
        }
    }
    exclusive_call(const exclusive_call &)             = delete;
    exclusive_call & operator=(const exclusive_call &) = delete;

    bool is_held() const { return is_held_; }

private:
    std::atomic<bool> & busy_;
    const bool          is_held_;
};
