/* Starts a user-mode emulator so that the guest's file system calls all see
 * its -L root, where Debian 12's qemu-user misses it.
 *
 * - statx fails as ENOSYS. The emulator hands the guest's statx to the host
 *   without its -L prefix, and 32-bit ARM glibc implements stat with statx,
 *   so an emulated os.stat would see the host's files. Without statx glibc
 *   falls back to fstatat, which the emulator maps into the root.
 * - With -L ROOT, faccessat and faccessat2 are answered in the root. The
 *   emulator hands them over without the prefix too, and they have no
 *   fallback: 64-bit ARM's access() is faccessat, so Qt, say, finds none of
 *   its plugins. A helper process gets these calls (a seccomp listener) and,
 *   for a call of the emulator (the program started here) on an absolute
 *   path that exists under ROOT, makes it there, as the emulator does for
 *   the calls it maps; every other call goes on unchanged. The helper ends
 *   when the last process under the filter has ended. A nested start (a
 *   child interpreter's wrapper) is served by the helper already there.
 *
 *   nostatx [-L ROOT] PROGRAM [ARGS...]
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>

#if defined(__x86_64__)
#define NATIVE_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define NATIVE_ARCH AUDIT_ARCH_AARCH64
#else
#error "nostatx: unknown host architecture"
#endif

static int install(struct sock_filter *filter, unsigned short len, unsigned flags) {
    struct sock_fprog prog = {len, filter};
    return (int)syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, flags, &prog);
}

/* The path a call names, read from the caller's memory; 0 when unreadable. */
static int read_path(int pid, unsigned long long addr, char *buf, size_t size) {
    char file[64];
    snprintf(file, sizeof file, "/proc/%d/mem", pid);
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    /* A short read at the end of a mapping still holds the string. */
    ssize_t n = pread(fd, buf, size - 1, (off_t)addr);
    close(fd);
    if (n <= 0)
        return 0;
    buf[n] = 0;
    return memchr(buf, 0, (size_t)n) != NULL;
}

static int is_program(int pid, const struct stat *prog) {
    char file[64];
    struct stat st;
    snprintf(file, sizeof file, "/proc/%d/exe", pid);
    return stat(file, &st) == 0 && st.st_dev == prog->st_dev && st.st_ino == prog->st_ino;
}

static void serve(int listener, const char *root, const struct stat *prog) {
    struct seccomp_notif req;
    struct seccomp_notif_resp resp;
    char path[PATH_MAX], full[2 * PATH_MAX + 2];
    for (;;) {
        struct pollfd p = {listener, POLLIN, 0};
        if (poll(&p, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL))
            return;  /* no process under the filter is left */
        memset(&req, 0, sizeof req);
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &req) < 0) {
            if (errno == EINTR || errno == ENOENT)
                continue;
            return;
        }
        memset(&resp, 0, sizeof resp);
        resp.id = req.id;
        resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        int pid = (int)req.pid;
        if (is_program(pid, prog) && read_path(pid, req.data.args[1], path, sizeof path) &&
            path[0] == '/' && ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &req.id) == 0) {
            snprintf(full, sizeof full, "%s%s", root, path);
            /* The emulator's own test of whether a path lies in the root. */
            if (access(full, F_OK) == 0) {
                int flags = req.data.nr == __NR_faccessat2 ? (int)req.data.args[3] : 0;
                long r = syscall(__NR_faccessat2, AT_FDCWD, full, (int)req.data.args[2], flags);
                if (r < 0 && errno == ENOSYS && flags == 0)
                    r = syscall(__NR_faccessat, AT_FDCWD, full, (int)req.data.args[2]);
                resp.flags = 0;
                resp.error = r < 0 ? -errno : 0;
            }
        }
        /* ENOENT: the caller is gone or was interrupted meanwhile. */
        ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
    }
}

/* Starts the helper, a process of its own outside this process group, and
 * returns the socket to hand it the listener on (-1 on failure). */
static int start_helper(const char *root, const struct stat *prog) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv))
        return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(sv[0]);
        close(sv[1]);
        return -1;
    }
    if (pid == 0) {
        /* Twice forked: no parent waits for it, nor sees it end. */
        if (fork() != 0)
            _exit(0);
        setsid();
        signal(SIGINT, SIG_IGN);
        signal(SIGHUP, SIG_IGN);
        signal(SIGPIPE, SIG_IGN);
        /* Holds nothing of the caller's open: no pipe waits for it. */
        int nul = open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; fd++)
            dup2(nul, fd);
        for (int fd = 3; fd < 1024; fd++)
            if (fd != sv[1])
                close(fd);
        if (chdir("/")) {
        }
        char byte;
        union { char buf[CMSG_SPACE(sizeof(int))]; struct cmsghdr align; } ctl;
        struct iovec iov = {&byte, 1};
        struct msghdr msg = {0};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = ctl.buf;
        msg.msg_controllen = sizeof ctl.buf;
        if (recvmsg(sv[1], &msg, 0) <= 0)
            _exit(0);
        struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
        if (!c || c->cmsg_type != SCM_RIGHTS)
            _exit(0);
        int listener;
        memcpy(&listener, CMSG_DATA(c), sizeof listener);
        close(sv[1]);
        serve(listener, root, prog);
        _exit(0);
    }
    close(sv[1]);
    waitpid(pid, NULL, 0);
    return sv[0];
}

static void hand_over(int sock, int listener) {
    char byte = 0;
    union { char buf[CMSG_SPACE(sizeof(int))]; struct cmsghdr align; } ctl;
    memset(&ctl, 0, sizeof ctl);
    struct iovec iov = {&byte, 1};
    struct msghdr msg = {0};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctl.buf;
    msg.msg_controllen = sizeof ctl.buf;
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &listener, sizeof listener);
    if (sendmsg(sock, &msg, 0) < 0)
        perror("nostatx: helper");
}

int main(int argc, char **argv) {
    struct sock_filter nostatx[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NATIVE_ARCH, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_statx, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_filter access[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NATIVE_ARCH, 0, 4),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_faccessat, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_faccessat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const char *root = NULL;
    int arg = 1;
    if (argc > 3 && strcmp(argv[1], "-L") == 0) {
        root = argv[2];
        arg = 3;
    }
    if (arg >= argc) {
        fprintf(stderr, "usage: %s [-L ROOT] PROGRAM [ARGS...]\n", argv[0]);
        return 2;
    }
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) ||
        install(nostatx, sizeof nostatx / sizeof nostatx[0], 0)) {
        perror("nostatx: seccomp");
        return 1;
    }
    struct stat prog;
    if (root && stat(argv[arg], &prog) == 0) {
        int sock = start_helper(root, &prog);
        if (sock < 0) {
            perror("nostatx: helper");
            return 1;
        }
        int listener = install(access, sizeof access / sizeof access[0],
                               SECCOMP_FILTER_FLAG_NEW_LISTENER);
        if (listener >= 0) {
            hand_over(sock, listener);
            close(listener);
        } else if (errno != EBUSY) {
            /* EBUSY: under a listener already, a nostatx's further up. */
            perror("nostatx: seccomp listener");
            return 1;
        }
        close(sock);
    }
    execvp(argv[arg], argv + arg);
    perror(argv[arg]);
    return 127;
}
