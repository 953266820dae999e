"""A FUSE file system that holds one executable file, `prog`, and never
answers a read of it: an exec of that file hangs in the kernel, as one from
a stalled network mount does, until a signal interrupts it. Speaks the kernel's protocol on /dev/fuse
itself, so it needs root and /dev/fuse and nothing else."""
import ctypes
import errno
import os
import stat
import struct
import threading

FUSE_LOOKUP, FUSE_GETATTR, FUSE_OPEN, FUSE_READ, FUSE_RELEASE = 1, 3, 14, 15, 18
FUSE_FLUSH, FUSE_INIT, FUSE_INTERRUPT, FUSE_DESTROY = 25, 26, 36, 38
IN_HEADER = struct.Struct("<IIQQIIIHH")
ROOT, PROG = 1, 2
MNT_DETACH = 2


def attr(node):
    """fuse_attr: a directory for the root, else a 4 KiB executable file."""
    mode = (stat.S_IFDIR | 0o755) if node == ROOT else (stat.S_IFREG | 0o755)
    size = 0 if node == ROOT else 4096
    return struct.pack("<QQQQQQIIIIIIIIII", node, size, 8, 0, 0, 0, 0, 0, 0, mode, 1, 0, 0, 0, 4096, 0)


class StalledMount:
    def __init__(self, mountpoint):
        self.mountpoint = mountpoint
        self.read_asked = threading.Event()
        self.fd = os.open("/dev/fuse", os.O_RDWR)
        libc = ctypes.CDLL(None, use_errno=True)
        self.libc = libc
        opts = "fd=%d,rootmode=40000,user_id=0,group_id=0" % self.fd
        if libc.mount(b"qvl-stalled", mountpoint.encode(), b"fuse", 0, opts.encode()) != 0:
            e = ctypes.get_errno()
            os.close(self.fd)
            raise OSError(e, "mount: " + os.strerror(e))
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    @property
    def program(self):
        return os.path.join(self.mountpoint, "prog")

    def reply(self, unique, error=0, payload=b""):
        os.write(self.fd, struct.pack("<IiQ", 16 + len(payload), -error, unique) + payload)

    def serve(self):
        while True:
            try:
                req = os.read(self.fd, 1 << 20 | 4096)
            except OSError:
                return  # unmounted
            _, opcode, unique, node, *_ = IN_HEADER.unpack_from(req)
            body = req[IN_HEADER.size:]
            if opcode == FUSE_INIT:
                major, minor = struct.unpack_from("<II", body)
                self.reply(unique, payload=struct.pack("<IIIIHHIIHHI7I", 7, min(minor, 31), 0, 0, 0, 0,
                                                       4096, 1, 0, 0, 0, *[0] * 7))
            elif opcode == FUSE_LOOKUP:
                if node == ROOT and body.rstrip(b"\0") == b"prog":
                    self.reply(unique, payload=struct.pack("<QQQQII", PROG, 0, 0, 0, 0, 0) + attr(PROG))
                else:
                    self.reply(unique, errno.ENOENT)
            elif opcode == FUSE_GETATTR:
                self.reply(unique, payload=struct.pack("<QII", 0, 0, 0) + attr(node))
            elif opcode == FUSE_OPEN:
                self.reply(unique, payload=struct.pack("<QII", 0, 0, 0))
            elif opcode == FUSE_READ:
                self.read_asked.set()  # and never answered
            elif opcode in (FUSE_RELEASE, FUSE_FLUSH):
                self.reply(unique)
            elif opcode == FUSE_INTERRUPT:
                # The read it names ends, as a signal ends a wait on a soft mount.
                self.reply(struct.unpack_from("<Q", body)[0], errno.EINTR)
            elif opcode == FUSE_DESTROY:
                pass
            else:
                self.reply(unique, errno.ENOSYS)

    def close(self):
        """Unmounts; closing the device ends every request left unanswered."""
        self.libc.umount2(self.mountpoint.encode(), MNT_DETACH)
        os.close(self.fd)
