/*
 * Holds the JavaScript that runJob evaluates in a new heap before the PAC script, so the script
 * can call these functions from its first statement or replace them. isResolvable and isInNet call
 * dnsResolve, which must be registered as a global by then and give null when a name has no
 * address. The date and time functions share one path: __twSplitGMT takes off a trailing "GMT" and
 * so selects UTC or local time, the arguments become numbers, and __twInRange compares them.
 * Arguments they cannot read give false rather than an error.
 */
#include "platform/PacHelperScript.h"

namespace Tarnwick {

// The included header's extern declaration gives this const array external linkage. In __twInRange
// a low above the high means wrapping: weekdayRange('FRI', 'MON') compares with 5 and 1, so
// Saturday (6) is inside and Wednesday (3) is not. timeRange(22, 6) runs from second 79200 to
// 21599, so 05:59:59 is in and 06:00:00 out; an end at hour 0 gives -1, moved to 86399.
// dateRange(24, 'DEC', 2, 'JAN') counts months from 0 and gets 1124 and 2, so 31 December (1131)
// is inside. Ranges with a year do not wrap.
const char kPacHelperScript[] = R"JS(
function isPlainHostName(host) {
  return String(host).indexOf('.') < 0;
}

function dnsDomainIs(host, domain) {
  host = String(host).toLowerCase();
  domain = String(domain).toLowerCase();
  return host.length >= domain.length && host.substring(host.length - domain.length) === domain;
}

function localHostOrDomainIs(host, hostdom) {
  host = String(host).toLowerCase();
  hostdom = String(hostdom).toLowerCase();
  return host === hostdom || (host.indexOf('.') < 0 && hostdom.indexOf(host + '.') === 0);
}

function isResolvable(host) {
  return dnsResolve(host) !== null;
}

function dnsDomainLevels(host) {
  return String(host).split('.').length - 1;
}

function __twIPv4Number(text) {
  var parts = String(text).split('.');
  if (parts.length !== 4) return null;
  var value = 0;
  for (var i = 0; i < 4; i++) {
    if (!/^[0-9]{1,3}$/.test(parts[i])) return null;
    var part = parseInt(parts[i], 10);
    if (part > 255) return null;
    value = value * 256 + part;
  }
  return value;
}

function isInNet(host, pattern, mask) {
  var address = __twIPv4Number(host);
  if (address === null) {
    var resolved = dnsResolve(host);
    if (resolved === null) return false;
    address = __twIPv4Number(resolved);
  }
  var net = __twIPv4Number(pattern), bits = __twIPv4Number(mask);
  if (address === null || net === null || bits === null) return false;
  // Bitwise operators work on signed 32 bits; >>> 0 brings them back.
  return ((address & bits) >>> 0) === ((net & bits) >>> 0);
}

var __twDays = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
var __twMonths = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];

// The arguments without a trailing "GMT", and whether it was there.
function __twSplitGMT(args) {
  var list = Array.prototype.slice.call(args);
  var gmt = list.length > 0 && String(list[list.length - 1]).toUpperCase() === 'GMT';
  if (gmt) list.pop();
  return { list: list, gmt: gmt };
}

function __twInRange(value, low, high) {
  return low <= high ? (low <= value && value <= high) : (value >= low || value <= high);
}

function weekdayRange() {
  var a = __twSplitGMT(arguments);
  if (a.list.length < 1 || a.list.length > 2) return false;
  var first = __twDays.indexOf(String(a.list[0]).toUpperCase());
  var last = a.list.length === 2 ? __twDays.indexOf(String(a.list[1]).toUpperCase()) : first;
  if (first < 0 || last < 0) return false;
  var now = new Date();
  return __twInRange(a.gmt ? now.getUTCDay() : now.getDay(), first, last);
}

// dateRange(day | month | year, ...): each argument is a day of the month
// (1-31), a month name or a year (above 31). One argument is compared alone;
// otherwise the first half is the start and the second half the end of the
// range, both of the same fields, and the range may wrap round the year.
function dateRange() {
  var a = __twSplitGMT(arguments);
  var n = a.list.length;
  if (n !== 1 && n !== 2 && n !== 4 && n !== 6) return false;
  var now = new Date();
  var today = {
    day: a.gmt ? now.getUTCDate() : now.getDate(),
    month: a.gmt ? now.getUTCMonth() : now.getMonth(),
    year: a.gmt ? now.getUTCFullYear() : now.getFullYear()
  };
  function field(value) {
    var month = __twMonths.indexOf(String(value).toUpperCase());
    if (month >= 0) return { kind: 'month', value: month };
    var number = parseInt(value, 10);
    if (isNaN(number) || number < 1) return null;
    return number <= 31 ? { kind: 'day', value: number } : { kind: 'year', value: number };
  }
  var fields = [];
  for (var i = 0; i < n; i++) {
    var f = field(a.list[i]);
    if (f === null) return false;
    fields.push(f);
  }
  if (n === 1) return today[fields[0].kind] === fields[0].value;
  var half = n / 2, weight = { year: 10000, month: 100, day: 1 };
  var start = 0, end = 0, current = 0, hasYear = false;
  for (var j = 0; j < half; j++) {
    var kind = fields[j].kind;
    if (fields[j + half].kind !== kind) return false;
    start += fields[j].value * weight[kind];
    end += fields[j + half].value * weight[kind];
    current += today[kind] * weight[kind];
    if (kind === 'year') hasYear = true;
  }
  if (hasYear) return start <= current && current <= end;
  return __twInRange(current, start, end);
}

// timeRange(hour), (h1, h2), (h1, m1, h2, m2) or (h1, m1, s1, h2, m2, s2):
// from the start up to the end, which counts for hours and minutes as the
// first second after the range and for seconds as its last second.
function timeRange() {
  var a = __twSplitGMT(arguments);
  var n = a.list.length;
  var v = [];
  for (var i = 0; i < n; i++) {
    var number = parseInt(a.list[i], 10);
    if (isNaN(number)) return false;
    v.push(number);
  }
  var now = new Date();
  var h = a.gmt ? now.getUTCHours() : now.getHours();
  var m = a.gmt ? now.getUTCMinutes() : now.getMinutes();
  var s = a.gmt ? now.getUTCSeconds() : now.getSeconds();
  var current = h * 3600 + m * 60 + s;
  var start, end;
  if (n === 1) return h === v[0];
  else if (n === 2) { start = v[0] * 3600; end = v[1] * 3600 - 1; }
  else if (n === 4) { start = v[0] * 3600 + v[1] * 60; end = v[2] * 3600 + v[3] * 60 - 1; }
  else if (n === 6) { start = v[0] * 3600 + v[1] * 60 + v[2]; end = v[3] * 3600 + v[4] * 60 + v[5]; }
  else return false;
  if (end < 0) end += 24 * 3600;
  return __twInRange(current, start, end);
}
)JS";

}  // namespace Tarnwick
