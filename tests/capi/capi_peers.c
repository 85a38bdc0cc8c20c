/*
 * The C interface against real peers, compiled as C:
 *   - a YModem batch of two files to lrzsz's rb over one pty, taken as two
 *     descriptors (talvex_use_fds), with the events counted;
 *   - a ZModem file from lrzsz's sz, the port opened by path
 *     (talvex_open_port) at one end of a socat pty pair;
 *   - a stop asked from another thread while a send runs;
 *   - a port that does not exist, with the control's message and the reason.
 * Every copy must be byte-identical. Exit status 0 when all held, 77 (skip)
 * when a peer is missing and CI is not set.
 *
 * TALVEX_TEST_SHIM names the drain shim to preload into the peers (see
 * tests/shim/drain_shim.cpp).
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <talvex/talvex_c.h>
#include <time.h>
#include <unistd.h>

/* Every failed CHECK and every setup step that cannot go on adds one here; main turns a nonzero
   count into exit status 1. */
static int failures = 0;

/* Prints the file, line and text of the failed condition, then a printf-style message, counts the
   failure and carries on, so one run reports every check that failed rather than only the first. */
#define CHECK(cond, ...)                                     \
  do {                                                       \
    if (!(cond)) {                                           \
      fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, \
              __LINE__, #cond);                              \
      fprintf(stderr, __VA_ARGS__);                          \
      fputc('\n', stderr);                                   \
      failures++;                                            \
    }                                                        \
  } while (0)

/* Filled by mkdtemp in main; every test builds its paths under it (out, rb, in, stop, pty-a,
   pty-b). */
static char scratch[256];

/* Returns a pointer into one static buffer, so each call overwrites the previous result; NULL when
   none of the three directories holds an executable of that name. */
static const char* find_program(const char* name) {
  static char path[256];
  const char* dirs[] = {"/usr/bin", "/bin", "/usr/local/bin"};
  for (size_t i = 0; i < sizeof dirs / sizeof dirs[0]; i++) {
    snprintf(path, sizeof path, "%s/%s", dirs[i], name);
    if (access(path, X_OK) == 0) return path;
  }
  return NULL;
}

static void write_file(const char* path, size_t size, unsigned seed) {
  FILE* f = fopen(path, "wb");
  if (!f) {
    perror(path);
    exit(1);
  }
  for (size_t i = 0; i < size; i++) {
    /* A linear congruential step; byte i comes from bits 16 to 23 of the state, so the same seed
       always writes the same content, and seeds 1, 2 and 3 give the three test files different
       bytes. */
    seed = seed * 1103515245u + 12345u;
    fputc((int)(seed >> 16) & 0xff, f);
  }
  fclose(f);
}

/* A file that cannot be opened counts as different; when one file ends first, its EOF differs from
   the other's byte, so files of different lengths differ too. */
static int same_files(const char* a, const char* b) {
  FILE* fa = fopen(a, "rb");
  FILE* fb = fopen(b, "rb");
  int same = fa && fb;
  while (same) {
    int ca = fgetc(fa), cb = fgetc(fb);
    if (ca != cb) same = 0;
    if (ca == EOF || cb == EOF) break;
  }
  if (fa) fclose(fa);
  if (fb) fclose(fb);
  return same;
}

/* Runs `argv` in `cwd` with `tty` as its standard input and output, in a
 * process group of its own. */
static pid_t spawn_peer(char* const argv[], const char* tty, const char* cwd) {
  pid_t pid = fork();
  /* The parent gets the child's pid (or -1 if fork failed) and returns; only the child runs the
     rest. */
  if (pid != 0) return pid;
  /* A session of its own makes the child a process group leader, so wait_peer's kill(-pid) reaches
     it and anything it starts. */
  setsid();
  int fd = open(tty, O_RDWR);
  /* Exit 126 for a line or directory that cannot be used and 127 for a failed exec; both are
     nonzero, so the caller's CHECK on status 0 fails. */
  if (fd < 0 || chdir(cwd) != 0) _exit(126);
  dup2(fd, 0);
  dup2(fd, 1);
  int null_fd = open("/dev/null", O_WRONLY);
  /* The line is the peer's stdin and stdout; its stderr goes to /dev/null so nothing it prints
     mixes with the test's own output. */
  if (null_fd >= 0) dup2(null_fd, 2);
  const char* shim = getenv("TALVEX_TEST_SHIM");
  /* LD_PRELOAD is set in the child only, so the shim reaches the peer and not this test. */
  if (shim && *shim) setenv("LD_PRELOAD", shim, 1);
  execv(argv[0], argv);
  _exit(127);
}

/* Waits up to `seconds` for `pid`; kills its group after that. Returns its
 * exit status, or -1 when it had to be killed or died of a signal. */
static int wait_peer(pid_t pid, int seconds) {
  /* Polls every 50 ms, twenty times a second: a limit of 30 seconds is 600 polls. */
  for (int i = 0; i < seconds * 20; i++) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    usleep(50000);
  }
  /* The negative pid signals the whole process group that spawn_peer's setsid created. */
  kill(-pid, SIGKILL);
  waitpid(pid, NULL, 0);
  return -1;
}

/* events is indexed by event kind, 1 to 7, so slot 0 stays unused; the two totals hold the latest
   ONE_BLOCK_DONE progress. */
struct counts {
  int events[8];
  int64_t last_done;
  int64_t last_expected;
};

static void count_event(void* user, const talvex_event* event) {
  struct counts* counts = user;
  /* The range check keeps a kind outside 1 to 7 from writing past the array. */
  if (event->kind >= 1 && event->kind <= 7) counts->events[event->kind]++;
  if (event->kind == TALVEX_EVENT_ONE_BLOCK_DONE) {
    counts->last_done = event->bytes_done;
    counts->last_expected = event->bytes_expected;
  }
}

static void send_to_rb(const char* rb) {
  char out_dir[300], in_dir[300];
  snprintf(out_dir, sizeof out_dir, "%s/out", scratch);
  snprintf(in_dir, sizeof in_dir, "%s/rb", scratch);
  /* rb stores what it receives in its working directory, so this directory holds only this test's
     copies. */
  mkdir(in_dir, 0700);

  int master, slave;
  char tty[128];
  if (openpty(&master, &slave, tty, NULL, NULL) != 0) {
    perror("openpty");
    failures++;
    return;
  }
  char* argv[] = {(char*)rb, NULL};
  pid_t peer = spawn_peer(argv, tty, in_dir);
  /* The parent keeps only the master; the child opens the slave again by its name. */
  close(slave);

  talvex_handle* t = talvex_new();
  struct counts counts;
  memset(&counts, 0, sizeof counts);
  /* A pty master both reads and writes, so one descriptor serves as input and output. */
  CHECK(talvex_use_fds(t, master, master, "the rb pty") == TALVEX_OK, "%s", talvex_message(t));
  talvex_set_protocol(t, TALVEX_YMODEM);
  talvex_set_callback(t, count_event, &counts);
  const char* names[] = {"a.bin", "b.bin"};
  int status = talvex_send(t, out_dir, names, 2);
  CHECK(status == TALVEX_OK, "send to rb: %s (%s)", talvex_status_text(status), talvex_message(t));
  CHECK(talvex_file_count(t) == 2, "%zu files", talvex_file_count(t));
  talvex_file_result result;
  /* b.bin is the second name, index 1, and main wrote it with 1029 bytes. */
  CHECK(talvex_file_result_at(t, 1, &result) == TALVEX_OK && result.complete && result.bytes == 1029 &&
            strcmp(result.name, "b.bin") == 0,
        "second file: %s %lld", result.name, (long long)result.bytes);
  /* Two files give results at indices 0 and 1 only, so index 2 must be refused. */
  CHECK(talvex_file_result_at(t, 2, &result) == TALVEX_E_ARGUMENT, "past the end");
  /* One init, a start and finish per file, one finish of the transfer and no abort for a batch of
     two. */
  CHECK(counts.events[TALVEX_EVENT_DO_INIT] == 1 && counts.events[TALVEX_EVENT_START_FILE] == 2 &&
            counts.events[TALVEX_EVENT_FINISH_FILE] == 2 && counts.events[TALVEX_EVENT_FINISH_TRANSFER] == 1 &&
            counts.events[TALVEX_EVENT_ABORT_TRANSFER] == 0 && counts.events[TALVEX_EVENT_ONE_BLOCK_DONE] > 0,
        "events %d %d %d %d %d", counts.events[2], counts.events[3], counts.events[5], counts.events[6],
        counts.events[7]);
  /* The last progress event belongs to the last file, b.bin: 1029 of 1029 bytes. */
  CHECK(counts.last_done == 1029 && counts.last_expected == 1029, "progress %lld of %lld",
        (long long)counts.last_done, (long long)counts.last_expected);
  talvex_free(t);
  CHECK(wait_peer(peer, 30) == 0, "rb failed");
  /* The master is closed only after rb has been waited for. */
  close(master);

  char sent[400], got[400];
  for (int i = 0; i < 2; i++) {
    snprintf(sent, sizeof sent, "%s/%s", out_dir, names[i]);
    snprintf(got, sizeof got, "%s/%s", in_dir, names[i]);
    CHECK(same_files(sent, got), "%s differs from what was sent", got);
  }
}

static void receive_from_sz(const char* sz, const char* socat) {
  char a[300], b[300], link_a[320], link_b[320], in_dir[300], sent[300];
  snprintf(a, sizeof a, "%s/pty-a", scratch);
  snprintf(b, sizeof b, "%s/pty-b", scratch);
  snprintf(link_a, sizeof link_a, "pty,raw,echo=0,link=%s", a);
  snprintf(link_b, sizeof link_b, "pty,raw,echo=0,link=%s", b);
  snprintf(in_dir, sizeof in_dir, "%s/in", scratch);
  snprintf(sent, sizeof sent, "%s/out/a.bin", scratch);
  mkdir(in_dir, 0700);

  pid_t relay = fork();
  if (relay == 0) {
    setsid();
    execl(socat, socat, link_a, link_b, (char*)NULL);
    _exit(127);
  }
  /* socat makes the two links once its ptys exist; this waits up to 100 times 50 ms, five seconds,
     for both. */
  for (int i = 0; i < 100 && (access(a, F_OK) != 0 || access(b, F_OK) != 0); i++) usleep(50000);

  char* argv[] = {(char*)sz, "a.bin", NULL};
  char out_dir[300];
  snprintf(out_dir, sizeof out_dir, "%s/out", scratch);
  /* sz runs in out_dir, so "a.bin" names the 70001-byte file main wrote; its line is end b, ours
     is end a. */
  pid_t peer = spawn_peer(argv, b, out_dir);

  talvex_handle* t = talvex_new();
  talvex_line line;
  talvex_line_init(&line);
  line.baud = 115200;
  CHECK(talvex_open_port(t, a, &line) == TALVEX_OK, "%s", talvex_message(t));
  talvex_set_protocol(t, TALVEX_ZMODEM);
  int status = talvex_receive(t, in_dir, NULL);
  CHECK(status == TALVEX_OK, "receive from sz: %s (%s)", talvex_status_text(status), talvex_message(t));
  talvex_file_result result;
  /* a.bin is the only file, at index 0, and stored is the name it got on disk. */
  CHECK(talvex_file_result_at(t, 0, &result) == TALVEX_OK && result.complete && strcmp(result.stored, "a.bin") == 0,
        "stored as '%s'", result.stored);
  talvex_free(t);
  CHECK(wait_peer(peer, 30) == 0, "sz failed");
  /* The relay ran setsid, so the signal to its group ends socat. */
  kill(-relay, SIGTERM);
  waitpid(relay, NULL, 0);

  char got[400];
  snprintf(got, sizeof got, "%s/a.bin", in_dir);
  CHECK(same_files(sent, got), "%s differs from what sz sent", got);
}

/* blocks is read and written only under mutex; cond wakes stop_after_blocks each time the callback
   counts a block. */
struct stopper {
  talvex_handle* t;
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  int blocks;
};

static void on_block(void* user, const talvex_event* event) {
  struct stopper* s = user;
  if (event->kind != TALVEX_EVENT_ONE_BLOCK_DONE) return;
  pthread_mutex_lock(&s->mutex);
  s->blocks++;
  /* The count changes under the mutex before the signal, so a signal sent before the other thread
     waits is not lost: it sees the count on its next check. */
  pthread_cond_signal(&s->cond);
  pthread_mutex_unlock(&s->mutex);
}

static void* stop_after_blocks(void* arg) {
  struct stopper* s = arg;
  pthread_mutex_lock(&s->mutex);
  while (s->blocks < 3) pthread_cond_wait(&s->cond, &s->mutex);
  pthread_mutex_unlock(&s->mutex);
  /* The stop is asked after the third block, outside the mutex. */
  talvex_stop(s->t);
  return NULL;
}

static void stop_from_another_thread(const char* rb) {
  char out_dir[300], in_dir[300];
  snprintf(out_dir, sizeof out_dir, "%s/out", scratch);
  snprintf(in_dir, sizeof in_dir, "%s/stop", scratch);
  mkdir(in_dir, 0700);
  int master, slave;
  char tty[128];
  if (openpty(&master, &slave, tty, NULL, NULL) != 0) {
    failures++;
    return;
  }
  char* argv[] = {(char*)rb, NULL};
  pid_t peer = spawn_peer(argv, tty, in_dir);
  close(slave);

  struct stopper s;
  memset(&s, 0, sizeof s);
  pthread_mutex_init(&s.mutex, NULL);
  pthread_cond_init(&s.cond, NULL);
  s.t = talvex_new();
  CHECK(talvex_use_fds(s.t, master, master, NULL) == TALVEX_OK, "%s", talvex_message(s.t));
  talvex_set_protocol(s.t, TALVEX_YMODEM);
  talvex_set_callback(s.t, on_block, &s);
  pthread_t thread;
  pthread_create(&thread, NULL, stop_after_blocks, &s);
  const char* names[] = {"big.bin"};
  /* big.bin is 2 << 20 bytes, 2 MiB, so the stop after three blocks lands well before the end of
     the file. */
  int status = talvex_send(s.t, out_dir, names, 1);
  /* Joining first means the stop has been asked by the time the status is checked. */
  pthread_join(thread, NULL);
  CHECK(status == TALVEX_E_STOPPED, "a stopped send returned %s", talvex_status_text(status));
  talvex_file_result result;
  CHECK(talvex_file_result_at(s.t, 0, &result) == TALVEX_OK && !result.complete, "the file is not complete");
  talvex_free(s.t);
  /* The peer's exit status is not checked here; it is reaped, or its group killed after 15
     seconds. */
  wait_peer(peer, 15);
  close(master);
}

static void missing_port(void) {
  talvex_handle* t = talvex_new();
  int status = talvex_open_port(t, "/dev/talvex-no-such-port", NULL);
  CHECK(status == TALVEX_E_PORT, "%s", talvex_status_text(status));
  CHECK(strstr(talvex_message(t), "/dev/talvex-no-such-port") != NULL, "message '%s'", talvex_message(t));
  /* Besides the control's message, the handle carries a nonempty reason from the system. */
  CHECK(*talvex_os_reason(t) != '\0', "no reason given");
  const char* names[] = {"a.bin"};
  /* The open failed, so the handle has no line and a send must be refused. */
  CHECK(talvex_send(t, NULL, names, 1) == TALVEX_E_NO_LINE, "send without a line");
  /* 9 lies outside the protocol numbers the handle takes. */
  CHECK(talvex_set_protocol(t, 9) == TALVEX_E_ARGUMENT, "protocol 9");
  CHECK(talvex_use_fds(t, -1, 1, NULL) == TALVEX_E_ARGUMENT, "negative descriptor");
  talvex_free(t);
  /* A NULL handle is refused as an argument error, not used. */
  CHECK(talvex_send(NULL, NULL, names, 1) == TALVEX_E_ARGUMENT, "null handle");
}

int main(void) {
  /* A write to a line whose far end has closed then fails with an error instead of ending the test
     process. */
  signal(SIGPIPE, SIG_IGN);
  const char* rb = find_program("rb");
  const char* sz = find_program("sz");
  const char* socat = find_program("socat");
  if (!rb || !sz || !socat) {
    const char* ci = getenv("CI");
    fprintf(stderr, "lrzsz or socat is not installed\n");
    /* 77 marks the test as skipped for the test harness; with CI=true a missing peer counts as a
       failure instead. */
    return ci && strcmp(ci, "true") == 0 ? 1 : 77;
  }
  /* find_program returns one static buffer. */
  char rb_path[256], sz_path[256], socat_path[256];
  /* Each path is copied out at once, since the next find_program call reuses the same buffer. */
  snprintf(rb_path, sizeof rb_path, "%s", find_program("rb"));
  snprintf(sz_path, sizeof sz_path, "%s", find_program("sz"));
  snprintf(socat_path, sizeof socat_path, "%s", find_program("socat"));

  /* mkdtemp replaces the XXXXXX in place and creates the directory. */
  snprintf(scratch, sizeof scratch, "/tmp/talvex-capi-XXXXXX");
  if (!mkdtemp(scratch)) {
    perror("mkdtemp");
    return 1;
  }
  char path[400];
  snprintf(path, sizeof path, "%s/out", scratch);
  mkdir(path, 0700);
  snprintf(path, sizeof path, "%s/out/a.bin", scratch);
  /* 70001 bytes for the sz test, 1029 for the second YModem file and 2 << 20 (2097152) for the
     stop test. */
  write_file(path, 70001, 1);
  snprintf(path, sizeof path, "%s/out/b.bin", scratch);
  write_file(path, 1029, 2);
  snprintf(path, sizeof path, "%s/out/big.bin", scratch);
  write_file(path, 2 << 20, 3);

  printf("talvex %s\n", talvex_version());
  /* missing_port runs first, as it needs no peer. */
  missing_port();
  send_to_rb(rb_path);
  receive_from_sz(sz_path, socat_path);
  stop_from_another_thread(rb_path);

  char command[400];
  /* The path is quoted for the shell; a failed removal is reported but does not change the
     verdict. */
  snprintf(command, sizeof command, "rm -rf '%s'", scratch);
  if (system(command) != 0) fprintf(stderr, "could not remove %s\n", scratch);
  printf("%s\n", failures ? "FAILED" : "passed");
  return failures ? 1 : 0;
}
