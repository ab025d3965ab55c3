-- wrk script for every load of the bench: one request, described by the environment, sent with the
-- service token on keep-alive connections. At the end it prints one line the bench reads:
--   bench: REQUESTS_PER_SECOND P50_MICROSECONDS P99_MICROSECONDS ERRORS
-- ERRORS counts failed connections, reads, writes, timeouts and answers other than 2xx or 3xx.

wrk.method = os.getenv("BENCH_METHOD") or "GET"
wrk.path = os.getenv("BENCH_PATH") or "/health"
wrk.headers["X-Service-Proxy-Child-Token"] = os.getenv("BENCH_TOKEN") or ""
local body = os.getenv("BENCH_BODY") or ""
if body ~= "" then
  wrk.body = body
  wrk.headers["Content-Type"] = "application/json"
end

function done(summary, latency, requests)
  local e = summary.errors
  local errors = e.connect + e.read + e.write + e.status + e.timeout
  local seconds = summary.duration / 1e6
  io.write(string.format("bench: %.1f %d %d %d\n", summary.requests / seconds,
    latency:percentile(50), latency:percentile(99), errors))
end
