// printRelay for web pages: print labels on a station and read its answer. No dependencies.
//
//   import { print, batchPrint, preview, touch } from "https://station.example:8990/printrelay.js";
//   await print({ Code: "A0123", Member: "…", OrderNO: "20231217-0001", SumPcs: 3, CurPcs: 1 });
//   await batchPrint({ Code: "A0123", OrderNO: "A7" }, 3, { printer: "Shipping_4in" });
//
// Each call resolves to the station's decoded reply ({code: 10000, msg: …}) once the label is
// with the printer, or throws a PrintRelayError carrying the station's error text and status.
// The page's origin must be listed in the station's [Server] AllowOrigins.

// Where this script came from is the station the calls go to, unless options.station says.
const station = new URL(".", import.meta.url);

// Free-text fields are decoded twice by the station; the rest once.
const textFields = new Set(["supplier", "code", "member", "addr", "area"]);

export class PrintRelayError extends Error {
  constructor(message, status) {
    super(message);
    this.name = "PrintRelayError";
    this.status = status; // HTTP status; 0 when the station could not be reached
  }
}

function isAddress(host) {
  return host === "localhost" || host.startsWith("[") || /^\d+\.\d+\.\d+\.\d+$/.test(host);
}

function query(params) {
  const parts = [];
  for (const [name, value] of Object.entries(params)) {
    if (value === undefined || value === null) continue;
    let encoded = encodeURIComponent(String(value));
    if (textFields.has(name.toLowerCase())) encoded = encodeURIComponent(encoded);
    parts.push(encodeURIComponent(name) + "=" + encoded);
  }
  return parts.join("&");
}

// options: station (URL of the station, default: where this script came from), token (the
// station's [Server] Token), signal (an AbortSignal), printer (print and batchPrint: the CUPS
// queue to print on, one of the station's [Printer] Allowed; default: the station's own). A
// picture's reply is read as a Blob.
async function call(path, params, options = {}, picture = false) {
  const url = new URL(path, options.station ? new URL(options.station) : station);
  url.search = query(params);
  const init = { method: "GET", cache: "no-store", signal: options.signal };
  if (options.token) init.headers = { Authorization: "Bearer " + options.token };
  // Chrome's Local Network Access: a public page may ask for a station on the LAN. An address
  // tells the browser where the station is; a host name needs saying so. Saying it of a
  // loopback station would fail the call. Browsers that do not know the member ignore it.
  if (!isAddress(url.hostname)) init.targetAddressSpace = "local";
  let reply;
  try {
    reply = await fetch(url, init);
  } catch (error) {
    throw new PrintRelayError(`printRelay at ${url.origin} cannot be reached: ${error.message}`, 0);
  }
  if (picture && reply.ok) return reply.blob();
  const text = await reply.text();
  if (!reply.ok) throw new PrintRelayError(text || `HTTP ${reply.status}`, reply.status);
  try {
    return JSON.parse(text);
  } catch {
    throw new PrintRelayError(`Unexpected reply from printRelay: ${text}`, reply.status);
  }
}

// The fields with the printer that options name, if they name one.
function withPrinter(fields, options) {
  return options && options.printer ? { ...fields, Printer: options.printer } : fields;
}

// One label. fields: Code, Supplier, Member, Addr, Area, OrderNO, SumPcs, CurPcs.
export function print(fields, options) {
  return call("print", withPrinter(fields, options), options);
}

// `count` labels of one order, numbered 1 to count.
export function batchPrint(fields, count, options) {
  return call("batchprint", withPrinter({ ...fields, SumPcs: count }, options), options);
}

// The label print(fields) would print, as a PNG Blob; nothing is printed.
export function preview(fields, options) {
  return call("preview", fields, options, true);
}

// Whether the station answers.
export function touch(options) {
  return call("touch", {}, options);
}
