"""Checks that the module's sources keep the operating system inside the platform layer.

1. No operating-system header (POSIX, Linux, Windows, macOS) is included outside
   src/running_guard/platform/.
2. No call, header or constant that only Linux has appears outside a Linux guard
   (`#if defined(__linux__)` / `#ifdef __linux__`, not its `#else`), anywhere in the module or
   the native tests, so that the POSIX side macOS builds is exactly the code tested here with
   the Linux guard off.

Usage: os_calls.py FOLDER...   (relative to the repository root; prints what it checked; exits 1 naming each offence)
"""

import pathlib
import re
import sys

PLATFORM_DIR = "src/running_guard/platform"

OS_HEADER = re.compile(
    r"#\s*include\s*<(unistd\.h|fcntl\.h|dirent\.h|dlfcn\.h|poll\.h|pthread\.h|termios\.h|"
    r"sys/[\w/]+\.h|linux/[\w/]+\.h|asm/[\w/]+\.h|netinet/[\w/]+\.h|arpa/[\w/]+\.h|mach/[\w/]+\.h|"
    r"mach-o/[\w/]+\.h|CoreFoundation/\w+\.h|windows\.h|winsock2?\.h|ws2tcpip\.h|bcrypt\.h|io\.h|"
    r"direct\.h|process\.h|shlobj\.h|ntdef\.h|winternl\.h)>"
)

# Calls, headers and constants of Linux (and glibc) that macOS does not have.
LINUX_ONLY = [
    "getrandom", "GRND_NONBLOCK", "GRND_RANDOM", "sys/random.h",
    "epoll_create", "epoll_create1", "epoll_ctl", "epoll_wait", "sys/epoll.h",
    "inotify_init", "inotify_init1", "inotify_add_watch", "sys/inotify.h",
    "eventfd", "signalfd", "timerfd_create", "memfd_create",
    "sendfile", "sys/sendfile.h", "copy_file_range", "splice", "tee", "vmsplice",
    "statx", "renameat2", "RENAME_NOREPLACE", "RENAME_EXCHANGE", "O_TMPFILE", "O_PATH", "O_NOATIME",
    "F_OFD_SETLK", "F_OFD_SETLKW", "F_OFD_GETLK", "fallocate", "posix_fadvise", "posix_fallocate",
    "syncfs", "sync_file_range", "pipe2", "dup3", "accept4", "clock_nanosleep", "CLOCK_BOOTTIME",
    "CLOCK_REALTIME_COARSE", "CLOCK_MONOTONIC_COARSE", "prctl", "sys/prctl.h", "syscall", "gettid",
    "sched_getcpu", "pthread_getattr_np", "pthread_setname_np", "malloc_usable_size", "mremap",
    "MAP_POPULATE", "MAP_ANONYMOUS_FIXED_NOREPLACE", "secure_getenv", "get_nprocs", "strchrnul",
    "memrchr", "rawmemchr", "canonicalize_file_name", "program_invocation_name",
]
LINUX_ONLY_PATTERN = re.compile(r"(?<![\w.])(" + "|".join(re.escape(n) for n in LINUX_ONLY) + r")(?![\w.])|<linux/")

CONDITION = re.compile(r"#\s*(if|ifdef|ifndef|elif|else|endif)\b(.*)")
LINUX_GUARD = re.compile(r"^\s*(defined\s*\(\s*__linux__\s*\)|defined\s+__linux__|__linux__)\s*$")


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    text = re.sub(r"//[^\n]*", "", text)
    return re.sub(r'"(?:\\.|[^"\\\n])*"', '""', text)


def check_file(path, relative, offences):
    text = strip_comments(path.read_text(encoding="utf-8"))
    # One entry per open conditional: whether its current branch is a Linux guard.
    stack = []
    for number, line in enumerate(text.splitlines(), 1):
        match = CONDITION.match(line.strip())
        if match:
            kind, rest = match.group(1), match.group(2)
            if kind == "ifdef":
                stack.append(rest.strip() == "__linux__")
            elif kind == "if":
                stack.append(bool(LINUX_GUARD.match(rest)))
            elif kind in ("elif", "else") and stack:
                stack[-1] = kind == "elif" and bool(LINUX_GUARD.match(rest))
            elif kind == "ifndef":
                stack.append(False)
            elif kind == "endif" and stack:
                stack.pop()
        include = OS_HEADER.search(line)
        if include and not relative.startswith(PLATFORM_DIR + "/") and not relative.startswith("tests/"):
            offences.append(f"{relative}:{number}: operating-system header <{include.group(1)}> outside the platform layer")
        found = LINUX_ONLY_PATTERN.search(line)
        if found and not any(stack):
            offences.append(f"{relative}:{number}: Linux-only '{found.group(0)}' outside a Linux guard")


def main():
    offences = []
    count = 0
    for root_arg in sys.argv[1:]:
        for path in sorted(pathlib.Path(root_arg).rglob("*")):
            if path.suffix in (".cpp", ".hpp", ".h", ".cc"):
                count += 1
                check_file(path, path.as_posix(), offences)
    for offence in offences:
        print(offence)
    print(f"os_calls: {count} source files; {len(offences)} offences")
    sys.exit(1 if offences else 0)


if __name__ == "__main__":
    main()
