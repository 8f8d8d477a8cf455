// A stand-in for the service manager's notification socket, for the
// end-to-end cases:
//
//   fake_notify SOCKET READY_FILE
//       binds a datagram socket at the path SOCKET, creates READY_FILE, and
//       prints every datagram it receives followed by a newline (flushed at
//       once), until it is killed.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 3 || strlen(argv[1]) >= sizeof(sockaddr_un{}.sun_path)) {
        fprintf(stderr, "usage: fake_notify SOCKET READY_FILE\n");
        return 2;
    }
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, argv[1]);
    unlink(argv[1]);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        perror("fake_notify");
        return 1;
    }
    FILE* ready = fopen(argv[2], "w");
    if (ready == nullptr) {
        perror("fake_notify");
        return 1;
    }
    fclose(ready);
    char buffer[4096];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) {
            perror("fake_notify");
            return 1;
        }
        fwrite(buffer, 1, static_cast<size_t>(n), stdout);
        fputc('\n', stdout);
        fflush(stdout);
    }
}
