# bench_lib.awk -- the helpers every benchmark report shares; bench.sh
# reads it into $bench_awk and each report's program starts with it.  A
# result line is "RESULT kind key=value ...".

# The value of key NAME on a result line, or "" when the line has none.
function field(line, name,   n, i, parts, kv) {
  n = split(line, parts, " ")
  for (i = 3; i <= n; i++) { split(parts[i], kv, "="); if (kv[1] == name) return kv[2] }
  return ""
}
# The median of a space-separated list of numbers, or "" for an empty one.
function median(list,   n, a, i, j, t) {
  n = split(list, a, " "); if (n == 0) return ""
  for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
  return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
# "lowest-highest" of a space-separated list, to FORMAT's precision.
function range(list, format,   n, a, i, lo, hi) {
  n = split(list, a, " "); if (n == 0) return "n/a"
  lo = hi = a[1] + 0
  for (i = 2; i <= n; i++) { if (a[i] + 0 < lo) lo = a[i] + 0; if (a[i] + 0 > hi) hi = a[i] + 0 }
  return sprintf(format "-" format, lo, hi)
}
# Appends VALUE to the list kept under KEY in the global array v.
function add(key, value) { v[key] = (key in v) ? v[key] " " value : value }
function verdict(ok) { return ok ? "met" : "MISSED" }
