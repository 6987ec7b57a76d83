#include "support/Servers.h"

#include "support/Tool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

namespace velquin::test {
namespace {

using namespace std::chrono;

// Runs a command (no shell) to its end, with a bound; true when it exited with 0.
bool Run(const std::vector<std::string>& argv) {
  Process process(argv, false, {}, /*quiet=*/true);
  return process.ExitCode(seconds(60)) == 0;
}

// A CA, a server certificate it signed for 127.0.0.1, and an unrelated self-signed one.
bool MakeCertificates(const std::string& dir) {
  const std::string subjectAlt = "subjectAltName=IP:127.0.0.1,DNS:localhost";
  WriteFile(dir + "/server.ext", subjectAlt + "\n");
  return Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
              "-subj", "/CN=Velquin Test CA", "-keyout", dir + "/ca.key", "-out",
              dir + "/ca.pem"}) &&
         Run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
              "-keyout", dir + "/server.key", "-out", dir + "/server.csr"}) &&
         Run({"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem",
              "-CAkey", dir + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile",
              dir + "/server.ext", "-out", dir + "/server.pem"}) &&
         Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
              "-subj", "/CN=127.0.0.1", "-addext", subjectAlt, "-keyout",
              dir + "/untrusted.key", "-out", dir + "/untrusted.pem"});
}

}  // namespace

NginxServer::NginxServer() {
  const std::string dir = m_dir.Path();
  m_root = dir + "/www";
  m_caFile = dir + "/ca.pem";
  std::filesystem::create_directories(m_root);
  std::filesystem::create_directories(dir + "/logs");
  if (!MakeCertificates(dir)) {
    m_error = "openssl could not make the test certificates";
    return;
  }
  for (int attempt = 0; attempt < 5; ++attempt) {
    m_httpPort = FreeLoopbackPort();
    m_httpsPort = FreeLoopbackPort();
    m_untrustedPort = FreeLoopbackPort();
    std::ostringstream conf;
    conf << "daemon off;\n"
            "master_process off;\n"
            "worker_processes 1;\n"
            "pid " << dir << "/nginx.pid;\n"
            "error_log " << dir << "/logs/error.log warn;\n"
            "events { worker_connections 4096; }\n"
            "http {\n"
            "  default_type application/octet-stream;\n"
            "  sendfile on;\n"
            "  log_format uri '$request_uri';\n"
            "  access_log " << dir << "/access.log uri;\n"
            "  log_format bytes '$request_uri $status $request_length $bytes_sent "
            "\"$http_user_agent\"';\n"
            "  access_log " << dir << "/bytes.log bytes;\n"
            "  client_body_temp_path " << dir << "/tmp-body;\n"
            "  proxy_temp_path " << dir << "/tmp-proxy;\n"
            "  fastcgi_temp_path " << dir << "/tmp-fastcgi;\n"
            "  uwsgi_temp_path " << dir << "/tmp-uwsgi;\n"
            "  scgi_temp_path " << dir << "/tmp-scgi;\n"
            "  server {\n"
            "    listen 127.0.0.1:" << m_httpPort << ";\n"
            "    listen 127.0.0.1:" << m_httpsPort << " ssl;\n"
            "    ssl_certificate " << dir << "/server.pem;\n"
            "    ssl_certificate_key " << dir << "/server.key;\n"
            "    root " << m_root << ";\n"
            "    gzip_static on;\n"
            "    location ~ ^/redirect(/.*)$ { return 302 $1; }\n"
            "    location = /loop { return 302 /loop; }\n"
            "    location = /to-file { return 302 file:///etc/hostname; }\n"
            "    location ^~ /slow- { limit_rate 200k; }\n"
            "    location ~ redirect-loop { return 302 $request_uri; }\n"
            "    location ~ fail-500 { return 500; }\n"
            "    location ~ ^(.*)/to-http/(.*)$ { return 302 http://127.0.0.1:" << m_httpPort
         << "$1/$2; }\n"
            "  }\n"
            "  server {\n"
            "    listen 127.0.0.1:" << m_untrustedPort << " ssl;\n"
            "    ssl_certificate " << dir << "/untrusted.pem;\n"
            "    ssl_certificate_key " << dir << "/untrusted.key;\n"
            "    root " << m_root << ";\n"
            "  }\n"
            "}\n";
    WriteFile(dir + "/nginx.conf", conf.str());
    // -e sends nginx's start-up errors to stderr instead of the system's log directory.
    m_process = std::make_unique<Process>(std::vector<std::string>{
        "nginx", "-p", dir, "-c", dir + "/nginx.conf", "-e", "stderr"});
    // Bounds for a busy machine, where starting the servers of a test took more than 10 s.
    if (m_process->Started() && WaitForPort(m_httpPort, seconds(60)) &&
        WaitForPort(m_httpsPort, seconds(10)) && WaitForPort(m_untrustedPort, seconds(10))) {
      return;
    }
    // A port was taken between our check and nginx's bind: try other ports.
    m_process.reset();
  }
  m_error = "nginx did not start";
}

NginxServer::~NginxServer() {
  // Stops nginx by its PID and reaps it before the temp dir goes.
  m_process.reset();
}

bool NginxServer::WaitForLogged(const std::string& uri) const {
  const auto deadline = steady_clock::now() + seconds(5);
  while (steady_clock::now() < deadline) {
    std::istringstream log(ReadFile(AccessLog()));
    for (std::string line; std::getline(log, line);) {
      if (line == uri) return true;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

namespace {

// True when every directory above path lets others through (o+x): varnish's own users then
// reach a directory we open to them below it.
bool OthersReach(const std::filesystem::path& path) {
  for (std::filesystem::path dir = path.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    struct stat info {};
    if (stat(dir.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) return false;
    if (dir == dir.root_path()) break;
  }
  return true;
}

}  // namespace

VarnishEdge::VarnishEdge(int originPort, const std::string& vcl) {
  if (!Start(originPort, vcl) && m_error.empty()) m_error = "varnish did not start";
  if (!m_error.empty()) {
    m_ncsa.reset();
    m_varnishd.reset();
    m_port = 0;
  }
}

bool VarnishEdge::Start(int originPort, const std::string& vcl) {
  const std::string dir = m_dir.Path();
  const std::string vclFile = dir + "/edge.vcl";
  WriteFile(vclFile,
            "vcl 4.1;\n"
            "backend origin { .host = \"127.0.0.1\"; .port = \"" + std::to_string(originPort) +
                "\"; }\n" + vcl);
  // As root, varnishd runs its compiler and its cache as the users varnish and vcache: they
  // must read the VCL and enter the working directory, which varnishd makes and gives them.
  std::vector<std::string> jail;
  if (geteuid() == 0) {
    if (chmod(dir.c_str(), 0755) != 0 || chmod(vclFile.c_str(), 0644) != 0) {
      m_error = "cannot open the edge's directory to varnish's users";
      return false;
    }
    if (!OthersReach(dir)) jail = {"-j", "none"};
  }
  const std::string work = dir + "/varnish";
  const std::string errors = dir + "/varnishd.log";
  for (int attempt = 0; attempt < 5; ++attempt) {
    m_port = FreeLoopbackPort();
    // Through sh only to send varnishd's output to a file we can report; exec keeps the PID.
    std::vector<std::string> argv{"sh", "-c", "log=$1; shift; exec \"$@\" >>\"$log\" 2>&1",
                                  "sh", errors, "varnishd", "-F", "-n", work,
                                  "-a", "127.0.0.1:" + std::to_string(m_port), "-f", vclFile,
                                  "-s", "malloc,64m", "-T", "none",
                                  // No object is served past its lifetime.
                                  "-p", "default_grace=0"};
    argv.insert(argv.end(), jail.begin(), jail.end());
    m_varnishd = std::make_unique<Process>(argv);
    // varnishd compiles the VCL with the C compiler before it listens: slow on a busy machine.
    if (m_varnishd->Started() && WaitForPort(m_port, seconds(120))) break;
    m_varnishd.reset();
    m_port = 0;
    if (ReadFile(errors).find("Address already in use") == std::string::npos) break;
  }
  if (m_port == 0) {
    m_error = "varnishd did not start: " + ReadFile(errors);
    return false;
  }
  // status, cache hit or not, path, If-None-Match ("-" without one).
  m_ncsa = std::make_unique<Process>(
      std::vector<std::string>{"varnishncsa", "-n", work, "-t", "60", "-F",
                               "%s %{Varnish:hitmiss}x %U %{If-None-Match}i", "-w",
                               dir + "/edge.log"},
      false, std::vector<std::string>{}, /*quiet=*/true);
  if (!m_ncsa->Started() || !Flush()) {
    m_error = "varnishncsa did not log the edge's responses";
    return false;
  }
  return true;
}

VarnishEdge::~VarnishEdge() {
  // The log reader first, then varnishd (its manager stops its cache process and then
  // itself), both by PID, before the temp dir goes.
  m_ncsa.reset();
  m_varnishd.reset();
}

std::vector<VarnishEdge::Served> VarnishEdge::Log() const {
  std::vector<Served> served;
  std::istringstream lines(ReadFile(m_dir.Path() + "/edge.log"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    Served one;
    std::string hitmiss;
    if (!(words >> one.status >> hitmiss >> one.uri)) continue;
    std::getline(words >> std::ws, one.ifNoneMatch);
    if (one.ifNoneMatch == "-") one.ifNoneMatch.clear();
    one.hit = hitmiss == "hit";
    served.push_back(one);
  }
  return served;
}

bool VarnishEdge::Flush() {
  // varnishncsa reads the shared log from where it joined it: until it has joined, a probe
  // goes unlogged, so a new one is sent every few seconds.
  const auto deadline = steady_clock::now() + seconds(60);
  while (steady_clock::now() < deadline) {
    const std::string uri = "/velquin-edge-probe-" + std::to_string(++m_probes);
    RunTool({"curl", "-s", "-o", "/dev/null", "--noproxy", "*", "--max-time", "30", Url() + uri});
    const auto probeDeadline = std::min(deadline, steady_clock::now() + seconds(3));
    while (steady_clock::now() < probeDeadline) {
      for (const Served& one : Log()) {
        if (one.uri == uri) return true;
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
  }
  return false;
}

TinyProxy::TinyProxy() {
  for (int attempt = 0; attempt < 5 && !Ok(); ++attempt) {
    m_port = FreeLoopbackPort();
    WriteFile(m_dir.Path() + "/tinyproxy.conf",
              "Port " + std::to_string(m_port) +
                  "\nListen 127.0.0.1\nTimeout 60\nMaxClients 64\nAllow 127.0.0.1\n"
                  "LogLevel Info\nLogFile \"" + m_dir.Path() + "/tinyproxy.log\"\n");
    // -d: in the foreground, so that its PID is the one we stop.
    m_process = std::make_unique<Process>(
        std::vector<std::string>{"tinyproxy", "-d", "-c", m_dir.Path() + "/tinyproxy.conf"},
        false, std::vector<std::string>{}, /*quiet=*/true);
    if (m_process->Started() && WaitForPort(m_port, seconds(60))) return;
    m_process.reset();
    m_port = 0;
  }
}

TinyProxy::~TinyProxy() { m_process.reset(); }

std::string TinyProxy::Log() const { return ReadFile(m_dir.Path() + "/tinyproxy.log"); }

std::vector<FaultServer::Served> FaultServer::ServedFor(const std::string& part) const {
  std::vector<Served> served;
  const ToolRun log = RunTool({"curl", "-s", "--noproxy", "*", Url() + "/log"});
  std::istringstream lines(log.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    Served one;
    std::string path;
    if (!(words >> one.time >> path >> one.range >> one.status >> one.bytes)) continue;
    if (path.find(part) != std::string::npos) served.push_back(one);
  }
  return served;
}

FaultServer::FaultServer(const std::string& root) {
  std::vector<std::string> argv{"python3", VELQUIN_SOURCE_DIR "/tests/support/fault_server.py"};
  if (!root.empty()) argv.push_back(root);
  m_process = std::make_unique<Process>(argv, /*captureStdout=*/true);
  std::string line;
  // Python alone took more than 10 s to start on a busy machine.
  if (m_process->Started() && m_process->ReadLine(line, seconds(60))) {
    m_port = std::atoi(line.c_str());
  }
}

bool FaultServer::NextEndlessReport(EndlessReport& report, std::chrono::milliseconds timeout) {
  std::string line;
  if (!m_process || !m_process->ReadLine(line, timeout)) return false;
  std::istringstream words(line);
  std::string kind, outcome;
  if (!(words >> kind >> report.path >> outcome >> report.bytes) || kind != "endless") {
    return false;
  }
  report.cut = outcome == "cut";
  return true;
}

}  // namespace velquin::test
