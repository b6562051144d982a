#pragma once
// One object a thread keeps for its next use: what a text's compilation or execution makes anew every
// time (the memory of its nodes, its use lock) is taken again from the thread instead of the heap. The
// spare is handed to aDispose when the thread ends; from then on the thread keeps none.
#include <utility>

namespace kr {

template <class T, void (*aDispose)(T*) noexcept>
class TkrSqlThreadSpare {
  public:
    // The thread's spare, which the caller now owns; nullptr when there is none.
    static T* Take() noexcept { return std::exchange(tSpare, nullptr); }
    // Keeps aObject as the thread's spare when it has none and is not ending; false: the caller still
    // owns it.
    static bool Keep(T* aObject) noexcept {
        if (tSpare != nullptr || tEnded) return false;
        tRelease.Armed = true;  // its destructor runs when the thread ends
        tSpare = aObject;
        return true;
    }

  private:
    struct Release {
        bool Armed = false;
        ~Release() {
            tEnded = true;
            if (T* spare = std::exchange(tSpare, nullptr)) aDispose(spare);
        }
    };
    // Plain values: reading them needs no initialisation check.
    static inline thread_local T* tSpare = nullptr;
    static inline thread_local bool tEnded = false;
    static inline thread_local Release tRelease;
};

}  // namespace kr
