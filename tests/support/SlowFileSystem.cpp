/*
 * Mounts a FUSE mirror of a directory by writing the embedded Python script into the fixture's
 * temporary directory and running it with python3 in a child process, then waits until the mount
 * point shows up in /proc/self/mountinfo. The script waits by file name: reads of names starting
 * with "slow" wait the read delay, and look-ups of "slowlookup..." names and opens of
 * "slowopen..." names wait the look-up delay. Those two prefixes also start with "slow", so their
 * reads wait as well. Each wait checks every 50 ms and fails with EIO once the calling thread is
 * traced or its process has become a zombie. The destructor undoes the mount, then the process,
 * then the directory.
 */
#include "support/SlowFileSystem.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace tarnvale::test {

namespace {

using namespace std::chrono_literals;

// Multi-threaded, so that a slow read holds up nothing but itself.
constexpr const char* Script = R"PY(
import errno, os, re, sys, time
from fusepy import FUSE, FuseOSError, Operations, fuse_get_context

class Slow(Operations):
    def __init__(self, source, delay, lookupDelay):
        self.source, self.delay, self.lookupDelay = source, delay, lookupDelay
    def _path(self, path):
        return os.path.join(self.source, path.lstrip('/'))
    def getattr(self, path, fh=None):
        if os.path.basename(path).startswith('slowlookup'):
            self._wait(self.lookupDelay)
        try:
            st = os.lstat(self._path(path))
        except OSError as e:
            raise FuseOSError(e.errno)
        return {k: getattr(st, k) for k in ('st_mode', 'st_size', 'st_nlink', 'st_uid', 'st_gid',
                                            'st_atime', 'st_mtime', 'st_ctime')}
    def readdir(self, path, fh):
        return ['.', '..'] + os.listdir(self._path(path))
    def open(self, path, flags):
        if os.path.basename(path).startswith('slowopen'):
            self._wait(self.lookupDelay)
        return os.open(self._path(path), os.O_RDONLY)
    def read(self, path, size, offset, fh):
        if os.path.basename(path).startswith('slow'):
            self._wait(self.delay)
        return os.pread(fh, size, offset)
    def _wait(self, seconds):
        # As a network file system's waits are, the wait is killable: a process that is ending (or
        # a thread that is traced) is let go, the others wait it out.
        caller = fuse_get_context()[2]
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            if self._ending(caller):
                raise FuseOSError(errno.EIO)
            time.sleep(0.05)
    def _ending(self, thread):
        # Ending: the process is exiting, or something (a leak checker at exit) traces the thread.
        try:
            with open('/proc/%d/status' % thread) as status:
                text = status.read()
            if int(re.search(r'^TracerPid:\s+(\d+)', text, re.M).group(1)) != 0:
                return True
            group = int(re.search(r'^Tgid:\s+(\d+)', text, re.M).group(1))
            with open('/proc/%d/status' % group) as status:
                return re.search(r'^State:\s+Z', status.read(), re.M) is not None
        except (OSError, AttributeError):
            return True
    def release(self, path, fh):
        os.close(fh)

if __name__ == '__main__':
    FUSE(Slow(sys.argv[1], float(sys.argv[3]), float(sys.argv[4])), sys.argv[2], foreground=True,
         nothreads=False, ro=True, allow_other=False, direct_io=True)
)PY";

} // namespace

// The checks run from cheapest to dearest, and each failure leaves a reason in unavailable_ and
// returns with no process started and mountPoint_ still empty, which the destructor relies on to
// skip the unmount.
SlowFileSystem::SlowFileSystem(const std::string& source, double readDelaySeconds, double lookupDelaySeconds,
                               const std::string& mountPoint) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        unavailable_ = "/dev/fuse is not available";
        return;
    }
    // RunCommand gives -1 when the import overruns its 30 s as well as any non-zero exit, so both
    // count as not installed.
    if (RunCommand("/usr/bin/python3 -c \"import fusepy\" >/dev/null 2>&1", 30s) != 0) {
        unavailable_ = "python3-fusepy is not installed";
        return;
    }
    // The directory may already exist when the caller gives one, so a failing mkdir is not treated
    // as an error.
    mountPoint_ = mountPoint.empty() ? dir_.File("mnt") : mountPoint;
    ::mkdir(mountPoint_.c_str(), 0755);
    const std::string script = dir_.File("slowfs.py");
    WriteFile(script, Script);
    // std::to_string writes six decimals, e.g. 0.25 becomes "0.250000", which the script turns
    // back into a float for its waits.
    const std::string delay = std::to_string(readDelaySeconds);
    const std::string lookupDelay = std::to_string(lookupDelaySeconds);
    // The child sends its stdout and stderr to /dev/null and becomes python3 running the script;
    // if exec fails it exits with 127, which the poll below sees as an early exit.
    pid_ = ::fork();
    if (pid_ == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl("/usr/bin/python3", "python3", script.c_str(), source.c_str(), mountPoint_.c_str(), delay.c_str(),
                lookupDelay.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The mount is given up to 100 checks 50 ms apart, about 5 s.
    for (int attempt = 0; attempt < 100 && !Mounted(); ++attempt) {
        int status = 0;
        // A child that has already exited cannot be mounting; clearing pid_ stops the destructor
        // from signalling a reaped pid.
        if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    if (!Mounted())
        unavailable_ = "FUSE mounting is not permitted here";
}

// The mount point is matched with a space on each side, so a path such as /tmp/x/mnt does not
// match a line for /tmp/x/mnt2.
bool SlowFileSystem::Mounted() const {
    for (const std::string& line : Lines(ReadFile("/proc/self/mountinfo")))
        if (line.find(" " + mountPoint_ + " ") != std::string::npos)
            return true;
    return false;
}

// The unmount comes before the process is ended, so the file system is detached while its server
// can still answer.
SlowFileSystem::~SlowFileSystem() {
    // Lazily: a read still hanging in the file system must not keep the mount.
    if (!mountPoint_.empty() && Mounted())
        RunCommand("fusermount3 -u -z \"" + mountPoint_ + "\" 2>/dev/null || umount -l \"" + mountPoint_ + "\"", 30s);
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        // SIGTERM gets 50 checks 20 ms apart, about 1 s, before the process is killed outright.
        for (int attempt = 0; attempt < 50; ++attempt) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        // SIGKILL cannot be caught, so the blocking waitpid after it returns and reaps the child.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    ::rmdir(mountPoint_.c_str());
}

} // namespace tarnvale::test
