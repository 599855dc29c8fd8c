-- wrk script for the gate benchmark. The same request goes to the bridge and
-- to nginx, Host included, so both see what the ordering page sends.
--   BENCH_REQUEST=preflight  OPTIONS /estado, as a browser's preflight
--   BENCH_REQUEST=estado     POST /estado with the pairing code in CALVEZUR_CODE
local kind = os.getenv("BENCH_REQUEST") or "preflight"

wrk.path = "/estado"
wrk.headers["Host"] = "127.0.0.1:17853"
wrk.headers["Origin"] = "https://pedidos.example.com"
if kind == "preflight" then
  wrk.method = "OPTIONS"
  wrk.headers["Access-Control-Request-Method"] = "POST"
  wrk.headers["Access-Control-Request-Headers"] = "x-calvezur"
  wrk.headers["Access-Control-Request-Private-Network"] = "true"
elseif kind == "estado" then
  wrk.method = "POST"
  wrk.headers["X-Calvezur"] = os.getenv("CALVEZUR_CODE") or ""
  -- An empty string still makes wrk send Content-Length: 0, as fetch() does.
  wrk.body = ""
else
  error("BENCH_REQUEST must be preflight or estado")
end

-- One line for measure.py to read; latencies in microseconds.
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "result requests=%d seconds=%.3f rps=%.1f p50_us=%.1f p99_us=%.1f errors=%d\n",
    summary.requests, summary.duration / 1e6, summary.requests / (summary.duration / 1e6),
    latency:percentile(50), latency:percentile(99),
    e.connect + e.read + e.write + e.status + e.timeout))
end
