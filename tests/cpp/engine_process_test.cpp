// ProcessStamp: a stamp matches in the process that made it only, also in the children of forked children.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "nimbat_async.hpp"
#include "sim_support.hpp"

namespace {

using vusk::rk::ProcessStamp;

// Runs `body` in a forked child and returns its exit status: what `body` returned, or -1 when the child did
// not end normally within the deadline.
int status_of_child(const std::function<int()>& body) {
    const pid_t child = fork();
    if (child == -1) return -1;
    if (child == 0) _exit(body());  // without destructors: nothing of the parent's is this child's to end
    int status = 0;
    if (!simtest::wait_until([&] { return waitpid(child, &status, WNOHANG) == child; })) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One bit per stamp that matched where it was asked, so that a failure names the stamp.
int matches(std::initializer_list<const ProcessStamp*> stamps) {
    int bits = 0;
    int bit = 1;
    for (const ProcessStamp* stamp : stamps) {
        if (stamp->is_this_process()) bits |= bit;
        bit <<= 1;
    }
    return bits;
}

TEST(ProcessStamp, MatchesOnlyInTheProcessThatMadeIt) {
    const ProcessStamp parent;
    EXPECT_TRUE(parent.is_this_process());

    // In the child: the parent's stamp no longer matches, one made there does.
    EXPECT_EQ(status_of_child([&] {
                  const ProcessStamp child;
                  return matches({&parent, &child});
              }),
              0b10);

    // In a child's child: neither the parent's nor the child's stamp matches; the grandchild's own does. The
    // child reports the grandchild's answer, or 0x80 when its own stamps already went wrong.
    EXPECT_EQ(status_of_child([&] {
                  const ProcessStamp child;
                  if (matches({&parent, &child}) != 0b10) return 0x80;
                  return status_of_child([&] {
                      const ProcessStamp grandchild;
                      return matches({&parent, &child, &grandchild});
                  });
              }),
              0b100);

    // Two children of the same parent count alike, and the parent's stamp still matches after both.
    EXPECT_EQ(status_of_child([&] { return matches({&parent}); }), 0);
    EXPECT_TRUE(parent.is_this_process());
}

}  // namespace
