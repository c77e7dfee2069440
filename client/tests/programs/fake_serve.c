/* A stand-in for parly-serve in the managed-server tests, built under that file name: it listens
   on 127.0.0.1 at the --port it is given and answers GET /v1/health with the status written in the
   file PARLY_FAKE_SERVE_STATUS names (200 without one), read afresh for every request. The text
   "exit N" in that file makes it exit with status N at start, and "ignore-term" makes it ignore
   SIGTERM (it then answers 200). When PARLY_FAKE_SERVE_LOG names a
   file, each health request appends this process's pid as one line. SIGTERM ends it otherwise. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

static void read_control(char* out, size_t size) {
  out[0] = '\0';
  const char* path = getenv("PARLY_FAKE_SERVE_STATUS");
  if (path == NULL) return;
  FILE* in = fopen(path, "r");
  if (in == NULL) return;
  size_t n = fread(out, 1, size - 1, in);
  fclose(in);
  out[n] = '\0';
}

static int current_status(void) {
  char text[64];
  read_control(text, sizeof text);
  int status = atoi(text);
  return status >= 100 && status <= 999 ? status : 200;
}

static void log_request(void) {
  const char* path = getenv("PARLY_FAKE_SERVE_LOG");
  if (path == NULL) return;
  FILE* out = fopen(path, "a");
  if (out == NULL) return;
  fprintf(out, "%d\n", (int)getpid());
  fclose(out);
}

static void serve(int client) {
  struct timeval timeout = {2, 0};
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char request[8192];
  size_t used = 0;
  request[0] = '\0';
  while (strstr(request, "\r\n\r\n") == NULL && used + 1 < sizeof request) {
    ssize_t n = read(client, request + used, sizeof request - 1 - used);
    if (n <= 0) return;
    used += (size_t)n;
    request[used] = '\0';
  }
  int status = 404;
  if (strncmp(request, "GET /v1/health ", 15) == 0) {
    log_request();
    status = current_status();
  }
  char reply[256];
  int length = snprintf(reply, sizeof reply,
                        "HTTP/1.1 %d Fake\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                        "Connection: close\r\n\r\n{}",
                        status);
  if (write(client, reply, (size_t)length) < 0) return;
}

int main(int argc, char** argv) {
  int port = 4077;
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "--port") == 0) port = atoi(argv[i + 1]);
  }
  char control[64];
  read_control(control, sizeof control);
  if (strncmp(control, "exit ", 5) == 0) return atoi(control + 5);
  if (strncmp(control, "ignore-term", 11) == 0) signal(SIGTERM, SIG_IGN);

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0 || listen(listener, 16) != 0) {
    perror("fake parly-serve: bind");
    return 2;
  }
  for (;;) {
    int client = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    if (client < 0) continue;
    serve(client);
    close(client);
  }
}
