/*
 * Stores the body in the object and starts a pthread at a static trampoline that calls it through
 * the object's address, with every signal blocked during creation so that the new thread inherits
 * a full mask. Join waits for the thread and clears the started flag, and the destructor joins.
 */
#include "common/base/Thread.h"

#include <csignal>
#include <cstring>

namespace tarnvale {

TThread::~TThread() { Join(); }

bool TThread::Start(std::function<void()> body, std::size_t stackSize, std::string& error) {
    if (started_) {
        error = "Thread already started";
        return false;
    }
    // Stored before pthread_create because the new thread may call body_ at once.
    body_ = std::move(body);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (stackSize > 0)
        pthread_attr_setstacksize(&attributes, stackSize);
    // The new thread inherits the creator's signal mask: block everything around the creation.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const int result = pthread_create(&handle_, &attributes, &TThread::Trampoline, this);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attributes);
    if (result != 0) {
        error = std::string("Cannot create thread: ") + std::strerror(result);
        body_ = nullptr;
        return false;
    }
    started_ = true;
    return true;
}

void TThread::Join() {
    if (!started_)
        return;
    pthread_join(handle_, nullptr);
    // Cleared so that a later Join does nothing and Start may run again.
    started_ = false;
}

void* TThread::Trampoline(void* self) {
    static_cast<TThread*>(self)->body_();
    return nullptr;
}

} // namespace tarnvale
