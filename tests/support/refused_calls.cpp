/*
 * Builds a classic BPF program for seccomp that loads the system call number, compares it with
 * each refused number in turn, and then either allows the call or returns the chosen errno.
 * refusedUser finds the unprivileged user that a root test switches to.
 */
#include "tests/support/refused_calls.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace TestSupport {

bool refuseSystemCalls(std::initializer_list<long> calls, int error) {
    // One comparison per call: a match jumps to the refusal at the end, past the allowing return.
    std::vector<sock_filter> filter{BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
    size_t left = calls.size();
    for (const long call : calls) {
        // The true-branch offset counts instructions skipped after this one. With three calls the
        // first comparison skips 3 (two comparisons and the allow), the last skips 1, and each
        // lands on the refusal.
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call),
                                  static_cast<unsigned char>(left), 0));
        --left;
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    // Only the low 16 bits of the return value carry the errno, so the error is masked to fit.
    filter.push_back(
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & 0xffff)));
    const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    // No-new-privs lets a process without CAP_SYS_ADMIN install the filter.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

std::optional<uid_t> refusedUser(std::string& why) {
    if (::geteuid() != 0) {
        why = "needs root, to be refused as another user";
        return std::nullopt;
    }
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) {
        why = "no user nobody here";
        return std::nullopt;
    }
    return nobody->pw_uid;
}

}  // namespace TestSupport
