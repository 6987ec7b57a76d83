// Real servers on loopback for the tests: nginx with a private configuration, and our fault
// server for what nginx cannot do on demand. Test thread only.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/Process.h"

namespace velquin::test {

// nginx in the foreground under a private prefix in a temp dir, on free loopback ports.
// Serves Root() over HTTP (HttpUrl) and over HTTPS with a certificate from a CA made at start
// (HttpsUrl; trust it through CaFile()), and over HTTPS with a self-signed certificate that
// nothing trusts (UntrustedUrl). Locations besides the files:
//   /redirect/<path>   302 to /<path>
//   /loop              302 to itself, for ever
//   /to-file           302 to a file:// URL
//   /slow-<anything>   files sent at 200 KB/s
//   any URI holding "redirect-loop"   302 to itself, for ever (a site or a single file)
//   any URI holding "fail-500"        status 500
//   any URI holding "/to-http/"       302 to the same URI without that step, over plain HTTP
//                                     (from HTTPS too: a downgrade)
// A file with a ".gz" beside it is sent as that, gzip-coded, to a client that accepts gzip.
// Every request is logged, one request URI per line, to AccessLog(), and with its status, the
// bytes of the request and of the response (headers included) and the User-Agent to
// BytesLog(): `<uri> <status> <request bytes> <response bytes> "<user agent>"`.
class NginxServer {
 public:
  NginxServer();
  ~NginxServer();
  // False when nginx or openssl could not be started; Error() says why.
  bool Ok() const { return m_process && m_process->Started() && m_error.empty(); }
  const std::string& Error() const { return m_error; }

  const std::string& Root() const { return m_root; }
  std::string HttpUrl() const { return "http://127.0.0.1:" + std::to_string(m_httpPort); }
  int HttpPort() const { return m_httpPort; }
  std::string HttpsUrl() const { return "https://127.0.0.1:" + std::to_string(m_httpsPort); }
  std::string UntrustedUrl() const {
    return "https://127.0.0.1:" + std::to_string(m_untrustedPort);
  }
  const std::string& CaFile() const { return m_caFile; }
  std::string AccessLog() const { return m_dir.Path() + "/access.log"; }
  std::string BytesLog() const { return m_dir.Path() + "/bytes.log"; }
  // Waits at most a few seconds until the access log holds a line equal to uri.
  bool WaitForLogged(const std::string& uri) const;

 private:
  TempDir m_dir;
  std::string m_root;
  std::string m_caFile;
  std::string m_error;
  int m_httpPort = 0;
  int m_httpsPort = 0;
  int m_untrustedPort = 0;
  std::unique_ptr<Process> m_process;
};

// varnish as a CDN edge in front of an origin server (nginx's HttpPort(), say): varnishd in the
// foreground (-F) on a free loopback port, with its own working directory (-n) in a temp dir,
// stopped by its PID. The test gives the VCL's subroutines (`vcl`: how long each path is kept,
// and so on); the launcher puts "vcl 4.1;" and the backend "origin" before them. Varnish's
// own rules apply otherwise: it answers a request with If-None-Match or If-Modified-Since
// with 304 from its cache when the kept object has that ETag or Last-Modified.
// Run as root, varnishd hands its work to its own users (varnish, vcache, which Debian's
// package makes), so its directory is opened to them; when they could not reach it (a parent
// directory closed to others) it runs without that hand-over (-j none), as it does for any
// other user. Every response it sends is logged by varnishncsa, started beside it.
class VarnishEdge {
 public:
  VarnishEdge(int originPort, const std::string& vcl);
  ~VarnishEdge();
  VarnishEdge(const VarnishEdge&) = delete;
  VarnishEdge& operator=(const VarnishEdge&) = delete;
  // False when varnishd or varnishncsa could not be started; Error() says why.
  bool Ok() const { return m_error.empty() && m_port > 0; }
  const std::string& Error() const { return m_error; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

  // One response of the edge, as varnishncsa logged it.
  struct Served {
    int status = 0;
    std::string uri;          // the request's path
    std::string ifNoneMatch;  // the request's If-None-Match, empty without one
    bool hit = false;         // answered from the cache, without asking the origin
  };
  // The responses logged so far, oldest first. A response is logged when it ends; Flush()
  // waits until every response sent before it is in the log.
  std::vector<Served> Log() const;
  // Sends a request of its own through the edge and waits (bounded) until varnishncsa logged
  // it: everything the edge answered before is then in Log(). False when it never appeared.
  bool Flush();

 private:
  bool Start(int originPort, const std::string& vcl);
  TempDir m_dir;
  std::string m_error;
  int m_port = 0;
  int m_probes = 0;
  std::unique_ptr<Process> m_varnishd;
  std::unique_ptr<Process> m_ncsa;
};

// tinyproxy in the foreground on a free loopback port, with a configuration made for it in a
// temp dir; stopped by its PID. Every request it passes on is written to Log() (a line with
// "GET http://host:port/path" or "CONNECT host:port").
class TinyProxy {
 public:
  TinyProxy();
  ~TinyProxy();
  bool Ok() const { return m_process && m_process->Started() && m_port > 0; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  std::string Log() const;

 private:
  TempDir m_dir;
  int m_port = 0;
  std::unique_ptr<Process> m_process;
};

// tests/support/fault_server.py on a free loopback port. Paths:
//   /stall      headers and 10 of 1000 announced bytes, then nothing, connection kept open
//   /reset      headers and part of the body, then a TCP reset
//   /truncated  Content-Length 1000, 500 bytes, then a clean close
//   /slow       1000 bytes in 5 chunks, 50 ms apart
//   /unframed   1000 bytes without Content-Length, ended by a clean close
//   /chunked    2500 bytes in chunked encoding, properly ended
//   /chunkcut   the same, but a clean close comes instead of the last chunk
//   /endless    zero bytes without Content-Length and without end (bounded at 80 MiB)
//   /log        the file responses served so far (see fault_server.py)
// Given a directory, it also serves the files under it behind a fault chosen by the path:
//   /all/<fault>/<path>   every request, version.xml included
//   /bad/<fault>/<path>   only files whose name starts with "bad"; the rest are served whole
// with <fault> one of reset, short (clean close before Content-Length), stall, whole, and
// endless (the file, then zero bytes without end), close and closewhole (half or all of it
// without Content-Length, then a clean close), chunked, chunkcut (chunked, half, then a close
// without the last chunk), prefix (a complete response of the first half).
class FaultServer {
 public:
  explicit FaultServer(const std::string& root = "");
  bool Ok() const { return m_port > 0; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  // How the next endless body that ended went, waiting at most `timeout`: the request's path,
  // "cut" (the client went away) or "whole" (the server's bound was reached), and the bytes
  // sent. False when none ended in time.
  struct EndlessReport {
    std::string path;
    bool cut = false;
    long long bytes = 0;
  };
  bool NextEndlessReport(EndlessReport& report, std::chrono::milliseconds timeout);
  // The file responses served so far whose path holds `part`, in the order they ended (a
  // stalled one, of the stall fault, when its silence began).
  struct Served {
    double time = 0;    // seconds, monotonic
    std::string range;  // the Range asked for; "-" for none
    int status = 0;
    long long bytes = 0;  // body bytes sent
  };
  std::vector<Served> ServedFor(const std::string& part) const;

 private:
  std::unique_ptr<Process> m_process;
  int m_port = 0;
};

}  // namespace velquin::test
