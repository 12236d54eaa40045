// relay-load: a load generator for relays of the zell protocol on loopback.
//
// Opens R rooms of M members over its own small WebSocket client, a share of
// the rooms on each of T threads (a room's members all on one thread), and
// has every member send "msg" frames with an S-byte `d`:
//   saturated  each member keeps up to W messages undelivered and sends again
//              as deliveries come back: the relay sets the pace
//   paced      each member sends RATE messages a second; delivery latency is
//              measured from the send to each recipient
//   idle       members join and stay quiet; the relay's memory is read
// It prints one JSON line with what it counted, and, given the relay's pid,
// the relay's CPU time and memory over the measured span.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "relay-load: %s\n", why.c_str());
  std::exit(1);
}

struct Config {
  int port = 0;
  int rooms = 64;
  int members = 16;
  int size = 300;
  std::string mode = "saturated";
  double rate = 10;  // paced: messages a second per member
  int window = 4;    // saturated: undelivered messages per member
  int threads = 4;
  double warmup = 1;
  double seconds = 5;
  int server_pid = 0;
  std::string label;
};

Config parse_args(int argc, char** argv) {
  Config c;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i + 1 >= argc) die("missing value for " + std::string(a));
    const char* v = argv[++i];
    if (a == "--port")
      c.port = std::atoi(v);
    else if (a == "--rooms")
      c.rooms = std::atoi(v);
    else if (a == "--members")
      c.members = std::atoi(v);
    else if (a == "--size")
      c.size = std::atoi(v);
    else if (a == "--mode")
      c.mode = v;
    else if (a == "--rate")
      c.rate = std::atof(v);
    else if (a == "--window")
      c.window = std::atoi(v);
    else if (a == "--threads")
      c.threads = std::atoi(v);
    else if (a == "--warmup")
      c.warmup = std::atof(v);
    else if (a == "--seconds")
      c.seconds = std::atof(v);
    else if (a == "--server-pid")
      c.server_pid = std::atoi(v);
    else if (a == "--label")
      c.label = v;
    else
      die("unknown option " + std::string(a));
  }
  if (c.port <= 0 || c.rooms <= 0 || c.members < 2 || c.size < 40 || c.threads <= 0) {
    die("bad arguments");
  }
  if (c.mode != "saturated" && c.mode != "paced" && c.mode != "idle") die("bad --mode");
  c.threads = std::min(c.threads, c.rooms);
  return c;
}

// The relay's CPU seconds (all threads) and resident bytes, from /proc.
double cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stod(f);
    if (i == 15) {
      stime = std::stod(f);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long rss_bytes(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6) * 1024;
  }
  return 0;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Client frames: text, FIN, masked.
void append_frame(std::string& out, std::string_view payload, std::uint32_t key) {
  unsigned char head[14];
  std::size_t n = 0;
  head[n++] = 0x81;
  if (payload.size() < 126) {
    head[n++] = static_cast<unsigned char>(0x80 | payload.size());
  } else if (payload.size() < 65536) {
    head[n++] = 0x80 | 126;
    head[n++] = static_cast<unsigned char>(payload.size() >> 8);
    head[n++] = static_cast<unsigned char>(payload.size());
  } else {
    head[n++] = 0x80 | 127;
    for (int i = 7; i >= 0; --i) head[n++] = static_cast<unsigned char>(payload.size() >> (8 * i));
  }
  unsigned char k[4];
  std::memcpy(k, &key, 4);
  std::memcpy(head + n, k, 4);
  n += 4;
  out.append(reinterpret_cast<char*>(head), n);
  const std::size_t at = out.size();
  out.append(payload);
  char* p = out.data() + at;
  std::uint64_t k64;
  std::memcpy(&k64, k, 4);
  std::memcpy(reinterpret_cast<char*>(&k64) + 4, k, 4);
  std::size_t i = 0;
  for (; i + 8 <= payload.size(); i += 8) {
    std::uint64_t v;
    std::memcpy(&v, p + i, 8);
    v ^= k64;
    std::memcpy(p + i, &v, 8);
  }
  for (; i < payload.size(); ++i) p[i] = static_cast<char>(p[i] ^ k[i & 3]);
}

struct Member {
  int fd = -1;
  int room = 0;   // index within the thread
  int index = 0;  // index within the thread, over all members
  std::uint32_t key = 0;
  std::string in;   // bytes read and not yet parsed
  std::string out;  // bytes to write
  bool want_out = false;
  bool pending = false;  // in the list of members to write after this turn
  // saturated
  int outstanding = 0;  // deliveries of this member's messages not yet seen
  // paced
  std::int64_t next_send = 0;
  std::uint64_t seq = 0;
};

struct Shared {
  const Config& config;
  std::barrier<> ready;
  std::atomic<int> phase{0};  // 0 warm-up, 1 measuring, 2 done
  std::atomic<int> failures{0};
};

// One thread's counts. Each counts into its own cache line: the threads'
// results lie side by side, and a shared line would be bounced between them
// on every delivery.
struct alignas(64) Result {
  std::uint64_t delivered = 0;
  std::uint64_t sent = 0;
  std::vector<std::uint32_t> latency_us;
};

int connect_ws(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) die("socket: " + std::string(std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    die("connect: " + std::string(std::strerror(errno)));
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string_view request =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    die("handshake write failed");
  }
  // Read the answer byte by byte: nothing of the first frames may be eaten.
  std::string answer;
  char c;
  while (!answer.ends_with("\r\n\r\n")) {
    if (::recv(fd, &c, 1, 0) != 1) die("handshake read failed");
    answer += c;
    if (answer.size() > 4096) die("handshake answer too long");
  }
  if (!answer.starts_with("HTTP/1.1 101")) die("handshake refused: " + answer.substr(0, 40));
  return fd;
}

// One server frame from the front of `in`: its payload, and how many bytes it took.
std::optional<std::pair<std::string_view, std::size_t>> next_frame(std::string_view in) {
  if (in.size() < 2) return std::nullopt;
  const auto b1 = static_cast<unsigned char>(in[1]);
  std::size_t length = b1 & 0x7F;
  std::size_t at = 2;
  if (length == 126) {
    if (in.size() < 4) return std::nullopt;
    length = (static_cast<unsigned char>(in[2]) << 8) | static_cast<unsigned char>(in[3]);
    at = 4;
  } else if (length == 127) {
    if (in.size() < 10) return std::nullopt;
    length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<unsigned char>(in[2 + i]);
    at = 10;
  }
  if (in.size() < at + length) return std::nullopt;
  return std::pair{in.substr(at, length), at + length};
}

// Blocking: the join, then frames until the welcome.
void join(Member& m, std::string_view room) {
  std::string out;
  append_frame(out, R"({"t":"join","room":")" + std::string(room) + "\"}", m.key);
  if (::send(m.fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
    die("join write failed");
  }
  char buf[4096];
  for (;;) {
    while (auto f = next_frame(m.in)) {
      const bool welcome = f->first.find(R"("t":"welcome")") != std::string_view::npos;
      if (f->first.find(R"("t":"error")") != std::string_view::npos) die("join refused");
      m.in.erase(0, f->second);
      if (welcome) return;
    }
    const ssize_t n = ::recv(m.fd, buf, sizeof buf, 0);
    if (n <= 0) die("join read failed");
    m.in.append(buf, static_cast<std::size_t>(n));
  }
}

std::string random_room(std::mt19937_64& rng) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string s(22, 'A');
  for (char& c : s) c = alphabet[rng() % 64];
  return s;
}

class Worker {
 public:
  Worker(Shared& shared, int id, int rooms)
      : shared_(shared), c_(shared.config), rng_(0x5eed + id), rooms_(rooms) {
    epoll_ = ::epoll_create1(0);
    payload_.resize(static_cast<std::size_t>(c_.size));
    buf_.resize(512 * 1024);
  }

  void run(Result& result) {
    setup();
    shared_.ready.arrive_and_wait();
    if (c_.mode != "idle") loop(result);
    shared_.ready.arrive_and_wait();
    // Sockets close when the process ends.
  }

 private:
  void setup() {
    for (int r = 0; r < rooms_; ++r) {
      const std::string room = random_room(rng_);
      for (int k = 0; k < c_.members; ++k) {
        Member m;
        m.fd = connect_ws(c_.port);
        m.room = r;
        m.index = static_cast<int>(members_.size());
        m.key = static_cast<std::uint32_t>(rng_()) | 1;
        join(m, room);
        members_.push_back(std::move(m));
      }
    }
    // Every call below passes MSG_DONTWAIT: the sockets may stay blocking.
    for (Member& m : members_) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = static_cast<std::uint32_t>(m.index);
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, m.fd, &ev);
    }
  }

  // The payload: "<member>.<send time in ns>." then padding to S bytes.
  void send_one(Member& m, std::int64_t stamp) {
    char* p = payload_.data();
    char* end = std::to_chars(p, p + 20, m.index).ptr;
    *end++ = '.';
    end = std::to_chars(end, end + 20, stamp).ptr;
    *end++ = '.';
    std::fill(end, p + payload_.size(), 'x');
    msg_.assign(R"({"t":"msg","d":")");
    msg_.append(payload_);
    msg_.append("\"}");
    append_frame(m.out, msg_, m.key);
    ++sent_;
    if (!saturated_) return flush(m);
    // Saturated, what a member sends in one turn goes in one write after it,
    // as a busy client's would: a write per message made the load
    // generator, not the relay, the limit on four relay threads.
    m.outstanding += c_.members - 1;
    if (!m.pending) {
      m.pending = true;
      pending_.push_back(&m);
    }
  }

  void flush_pending() {
    for (Member* m : pending_) {
      m->pending = false;
      if (m->fd >= 0) flush(*m);
    }
    pending_.clear();
  }

  void flush(Member& m) {
    while (!m.out.empty()) {
      const ssize_t n = ::send(m.fd, m.out.data(), m.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        m.out.erase(0, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0 && errno == EINTR) continue;
      fail(m);
      return;
    }
    const bool want = !m.out.empty();
    if (want != m.want_out) {
      m.want_out = want;
      epoll_event ev{};
      ev.events = EPOLLIN | (want ? EPOLLOUT : 0u);
      ev.data.u32 = static_cast<std::uint32_t>(m.index);
      ::epoll_ctl(epoll_, EPOLL_CTL_MOD, m.fd, &ev);
    }
  }

  void fail(Member& m) {
    if (m.fd < 0) return;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, m.fd, nullptr);
    ::close(m.fd);
    m.fd = -1;
    shared_.failures.fetch_add(1);
  }

  bool can_send(const Member& m) const {
    return m.fd >= 0 && m.outstanding + (c_.members - 1) <= c_.window * (c_.members - 1);
  }

  void on_delivery(std::string_view frame, std::int64_t now, Result& result, bool measuring) {
    // Both relays write {"t":"msg","from":"<16 characters>","d":"…"}; look
    // there first.
    constexpr std::size_t usual = 37;
    auto d = frame.substr(usual, 5) == R"("d":")" ? usual : frame.find(R"("d":")");
    if (d == std::string_view::npos) return;
    const char* p = frame.data() + d + 5;
    const char* end = frame.data() + frame.size();
    int sender = 0;
    auto r1 = std::from_chars(p, end, sender);
    if (r1.ec != std::errc{} || sender < 0 || sender >= static_cast<int>(members_.size())) return;
    std::int64_t stamp = 0;
    auto r2 = std::from_chars(r1.ptr + 1, end, stamp);
    if (r2.ec != std::errc{}) return;
    if (measuring) {
      ++result.delivered;
      if (!saturated_) {
        result.latency_us.push_back(
            static_cast<std::uint32_t>(std::max<std::int64_t>(0, now - stamp) / 1000));
      }
    }
    if (saturated_) {
      Member& s = members_[static_cast<std::size_t>(sender)];
      --s.outstanding;
      if (shared_.phase.load(std::memory_order_relaxed) < 2 && can_send(s)) send_one(s, now);
    }
  }

  // Parses straight from the thread's buffer; only a frame cut off at the end
  // of a read is kept with the member.
  void read_from(Member& m, Result& result, bool measuring) {
    for (;;) {
      const std::size_t have = m.in.size();
      std::memcpy(buf_.data(), m.in.data(), have);
      m.in.clear();
      const ssize_t n = ::recv(m.fd, buf_.data() + have, buf_.size() - have, MSG_DONTWAIT);
      if (n <= 0) {
        m.in.assign(buf_.data(), have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        return fail(m);
      }
      const std::size_t size = have + static_cast<std::size_t>(n);
      const std::string_view data(buf_.data(), size);
      const std::int64_t now = now_ns();
      std::size_t used = 0;
      while (auto f = next_frame(data.substr(used))) {
        const auto opcode = static_cast<unsigned char>(data[used]) & 0x0F;
        if (opcode == 0x1 && f->first.starts_with(R"({"t":"msg")")) {
          on_delivery(f->first, now, result, measuring);
        } else if (opcode == 0x9) {  // a ping: answer as a client must
          std::string pong;
          append_frame(pong, f->first, m.key);
          pong[0] = static_cast<char>(0x8A);
          m.out += pong;
          flush(m);
        } else if (opcode == 0x8) {
          return fail(m);
        }
        used += f->second;
      }
      m.in.assign(data.substr(used));
      if (size < buf_.size()) return;
    }
  }

  void loop(Result& result) {
    const bool paced = c_.mode == "paced";
    const std::int64_t start = now_ns();
    const auto period = static_cast<std::int64_t>(1e9 / c_.rate);
    if (paced) {
      std::uniform_int_distribution<std::int64_t> phase(0, period);
      for (Member& m : members_) m.next_send = start + phase(rng_);
    } else {
      for (Member& m : members_) {
        for (int w = 0; w < c_.window; ++w) send_one(m, start);
      }
      flush_pending();
    }
    std::vector<epoll_event> events(1024);
    std::int64_t next_due = start;
    while (shared_.phase.load(std::memory_order_relaxed) < 2) {
      const bool measuring = shared_.phase.load(std::memory_order_relaxed) == 1;
      // Paced, the wait ends exactly when the next message is due; a wait
      // never outlasts 50 ms, so the end of the run is noticed.
      std::int64_t wait_ns = 50'000'000;
      if (paced) wait_ns = std::clamp<std::int64_t>(next_due - now_ns(), 0, wait_ns);
      const timespec timeout{static_cast<time_t>(wait_ns / 1'000'000'000),
                             static_cast<long>(wait_ns % 1'000'000'000)};
      const int n =
          ::epoll_pwait2(epoll_, events.data(), static_cast<int>(events.size()), &timeout, nullptr);
      for (int i = 0; i < n; ++i) {
        Member& m = members_[events[i].data.u32];
        if (m.fd < 0) continue;
        if (events[i].events & EPOLLOUT) flush(m);
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) read_from(m, result, measuring);
      }
      flush_pending();
      if (paced) {
        const std::int64_t now = now_ns();
        next_due = now + 50'000'000;
        for (Member& m : members_) {
          if (m.fd < 0) continue;
          // Late sends go at once and keep the schedule, so nothing is left out.
          while (m.next_send <= now) {
            send_one(m, now);
            m.next_send += period;
          }
          next_due = std::min(next_due, m.next_send);
        }
      }
    }
    result.sent = sent_;
  }

  Shared& shared_;
  const Config& c_;
  std::mt19937_64 rng_;
  int rooms_;
  int epoll_ = -1;
  std::vector<Member> members_;
  std::string payload_;
  std::string msg_;
  std::vector<char> buf_;  // reads land here
  std::vector<Member*> pending_;
  const bool saturated_ = c_.mode == "saturated";
  std::uint64_t sent_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const Config c = parse_args(argc, argv);
  Shared shared{c, std::barrier<>(c.threads + 1)};
  const long rss_before = c.server_pid ? rss_bytes(c.server_pid) : 0;

  std::vector<Result> results(static_cast<std::size_t>(c.threads));
  std::vector<std::thread> threads;
  for (int t = 0; t < c.threads; ++t) {
    const int rooms = c.rooms / c.threads + (t < c.rooms % c.threads ? 1 : 0);
    threads.emplace_back([&shared, &results, t, rooms] {
      Worker w(shared, t, rooms);
      w.run(results[static_cast<std::size_t>(t)]);
    });
  }
  shared.ready.arrive_and_wait();  // every member has joined

  const auto sleep_for = [](double s) {
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
  };
  const int connections = c.rooms * c.members;
  double wall = 0, cpu = 0;
  long rss_after = 0;
  if (c.mode == "idle") {
    sleep_for(1.0);
    rss_after = c.server_pid ? rss_bytes(c.server_pid) : 0;
  } else {
    sleep_for(c.warmup);
    const double cpu0 = c.server_pid ? cpu_seconds(c.server_pid) : 0;
    const auto t0 = Clock::now();
    shared.phase.store(1);
    sleep_for(c.seconds);
    shared.phase.store(2);
    wall = std::chrono::duration<double>(Clock::now() - t0).count();
    cpu = c.server_pid ? cpu_seconds(c.server_pid) - cpu0 : 0;
  }
  shared.phase.store(2);
  shared.ready.arrive_and_wait();
  for (std::thread& t : threads) t.join();

  std::uint64_t delivered = 0, sent = 0;
  std::vector<std::uint32_t> latency;
  for (Result& r : results) {
    delivered += r.delivered;
    sent += r.sent;
    latency.insert(latency.end(), r.latency_us.begin(), r.latency_us.end());
  }
  const auto percentile = [&](double q) -> double {
    if (latency.empty()) return 0;
    const auto k = static_cast<std::size_t>(q * static_cast<double>(latency.size() - 1));
    std::nth_element(latency.begin(), latency.begin() + static_cast<std::ptrdiff_t>(k),
                     latency.end());
    return latency[k];
  };
  const double p50 = percentile(0.50);
  const double p90 = percentile(0.90);
  const double p99 = percentile(0.99);
  const double p999 = percentile(0.999);
  std::printf(
      "{\"label\":\"%s\",\"mode\":\"%s\",\"rooms\":%d,\"members\":%d,\"size\":%d,"
      "\"connections\":%d,\"delivered\":%llu,\"sent\":%llu,\"seconds\":%.3f,\"server_cpu\":%.3f,"
      "\"frames_per_s\":%.1f,\"frames_per_cpu_s\":%.1f,\"p50_us\":%.0f,\"p90_us\":%.0f,"
      "\"p99_us\":%.0f,\"p999_us\":%.0f,"
      "\"rss_per_connection\":%.1f,\"failures\":%d}\n",
      c.label.c_str(), c.mode.c_str(), c.rooms, c.members, c.size, connections,
      static_cast<unsigned long long>(delivered), static_cast<unsigned long long>(sent), wall, cpu,
      wall > 0 ? static_cast<double>(delivered) / wall : 0,
      cpu > 0 ? static_cast<double>(delivered) / cpu : 0, p50, p90, p99, p999,
      c.mode == "idle" ? static_cast<double>(rss_after - rss_before) / connections : 0.0,
      shared.failures.load());
  std::fflush(stdout);
  std::_Exit(shared.failures.load() ? 3 : 0);
}
