// Validates the OpenAPI description of velto's HTTP interface, then starts velto in a fresh
// directory and checks that its real replies (status, content type, body) are described by
// the document; then velto-web (beside velto, in the same build directory) on the store velto
// wrote, the same way. Usage: node check.mjs OPENAPI_YAML VELTO_BINARY. Uses port 8081: run it in a
// private network namespace.
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { Validator } from "@seriousme/openapi-schema-validator";
import Ajv2020 from "ajv/dist/2020.js";
import addFormats from "ajv-formats";
import YAML from "yaml";

const [docPath, veltoBinary] = process.argv.slice(2);
const base = "http://127.0.0.1:8081";
let passed = 0;
let failed = 0;
function check(name, ok, detail = "") {
  if (ok) passed++;
  else failed++;
  console.log(`${ok ? "ok  " : "FAIL"}  ${name}${ok || !detail ? "" : `: ${detail}`}`);
  return ok;
}

// --- The document itself --------------------------------------------------------------
const validator = new Validator();
const result = await validator.validate(readFileSync(docPath, "utf8"));
check("the document is valid OpenAPI 3.1", result.valid && validator.version === "3.1",
  JSON.stringify(result.errors));
let refsResolve = true;
try {
  validator.resolveRefs();
} catch (e) {
  refsResolve = false;
}
check("every $ref of the document resolves", refsResolve);

const doc = YAML.parse(readFileSync(docPath, "utf8"));
const ajv = new Ajv2020({ strict: false, allErrors: true });
addFormats(ajv);
ajv.addFormat("int64", { type: "number", validate: Number.isSafeInteger });
// A schema of the document, compiled with the document's components so that its $refs resolve.
const compile = (schema) => ajv.compile({ ...schema, components: doc.components });
const deref = (obj) =>
  obj?.$ref ? obj.$ref.slice(2).split("/").reduce((o, key) => o[key], doc) : obj;

// replyProblem(method, path, reply): why the document does not describe the reply, or "".
function replyProblem(method, path, reply) {
  const operation = doc.paths[path]?.[method.toLowerCase()];
  if (!operation) return `${method} ${path} is not described`;
  const response = deref(operation.responses[String(reply.status)]);
  if (!response) return `status ${reply.status} is not described`;
  const essence = (reply.contentType ?? "").split(";")[0].trim();
  const mediaKey = Object.keys(response.content ?? {}).find((k) => k === essence);
  if (!mediaKey) return `content type "${reply.contentType}" is not described`;
  let body = reply.body;
  if (essence === "application/json") {
    try {
      body = JSON.parse(reply.body);
    } catch {
      return `body is not JSON: ${reply.body.slice(0, 80)}`;
    }
  }
  let validate;
  try {
    validate = compile(response.content[mediaKey].schema);
  } catch (e) {
    return `schema does not compile: ${e.message}`;
  }
  if (!validate(body)) return `body ${JSON.stringify(body).slice(0, 120)}: ${ajv.errorsText(validate.errors)}`;
  return "";
}

// --- velto's real replies ----------------------------------------------------------------
const dir = mkdtempSync(join(tmpdir(), "velto-openapi-"));
// A zone with an offset, so that the record times carry one; a POSIX rule needs no tzdata.
const velto = spawn(resolve(veltoBinary), [], {
  cwd: dir,
  env: { PATH: process.env.PATH, TZ: "CET-1CEST,M3.5.0,M10.5.0/3" },
  stdio: ["ignore", "ignore", "pipe"],
});
let veltoLog = "";
velto.stderr.on("data", (chunk) => (veltoLog += chunk));
velto.on("error", (e) => (veltoLog += e.message));

async function request(method, path, body) {
  const res = await fetch(base + path, { method, body });
  return { status: res.status, contentType: res.headers.get("content-type"), body: await res.text() };
}

async function waitForVelto() {
  for (let i = 0; i < 100; i++) {
    try {
      await request("GET", "/iclock/devicecmd");
      return true;
    } catch {
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  return false;
}

// --- velto-web's real replies, on the store velto wrote above --------------------------------
const webBase = "http://127.0.0.1:8082";
let web;
let webLog = "";
async function webRequest(path) {
  const res = await fetch(webBase + path);
  return { status: res.status, contentType: res.headers.get("content-type"), body: await res.text() };
}
async function checkWeb(sn) {
  web = spawn(join(dirname(resolve(veltoBinary)), "velto-web"),
    ["--db", join(dir, "adms.db"), "--port", "8082", "--velto", "127.0.0.1:8081",
     "--static-dir", join(dirname(resolve(docPath)), "..", "web")],
    { env: { PATH: process.env.PATH, TZ: "CET-1CEST,M3.5.0,M10.5.0/3" }, stdio: ["ignore", "ignore", "pipe"] });
  web.stderr.on("data", (chunk) => (webLog += chunk));
  web.on("error", (e) => (webLog += e.message));
  // Until its first read of the store is done velto-web answers 503, as described.
  let first;
  for (let i = 0; i < 100; i++) {
    try {
      first = await webRequest("/api/v1/terminals");
      check("velto-web while it starts: as described", !replyProblem("GET", "/api/v1/terminals", first),
        replyProblem("GET", "/api/v1/terminals", first));
      if (first.status === 200) break;
    } catch {
      /* not listening yet */
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  if (!check("velto-web answers on port 8082", first?.status === 200, webLog)) return;
  const cases = [
    { what: "terminals", path: "/api/v1/terminals", query: "", status: 200 },
    { what: "punches of a terminal", path: "/api/v1/punches", query: `sn=${sn}`, status: 200, punches: 2 },
    { what: "a page of punches", path: "/api/v1/punches", query: "limit=1", status: 200, punches: 1 },
    { what: "punches with a bad limit", path: "/api/v1/punches", query: "limit=0", status: 400 },
    { what: "punches as CSV", path: "/api/v1/punches.csv", query: `sn=${sn}&from=0`, status: 200 },
    { what: "CSV with a bad span", path: "/api/v1/punches.csv", query: "to=1e9", status: 400 },
    { what: "the feed from the start", path: "/api/v1/feed", query: "", status: 200 },
    { what: "the feed with a bad cursor", path: "/api/v1/feed", query: "cursor=x", status: 400 },
    { what: "the feed past the store's ids", path: "/api/v1/feed", query: "cursor=1.999.0000000000000000.n.0", status: 410 },
    { what: "the hours of a day", path: "/api/v1/hourly", query: "date=2026-12-14", status: 200 },
    { what: "the hours of no date", path: "/api/v1/hourly", query: "date=2026-13-01", status: 400 },
    { what: "the day of a terminal", path: "/api/v1/day", query: `date=2026-12-14&sn=${sn}`, status: 200, punches: 2 },
    { what: "the day of an employee", path: "/api/v1/day", query: "date=2026-12-14&employee=0042", status: 200, punches: 1 },
    { what: "the day of nobody", path: "/api/v1/day", query: "date=2026-12-14", status: 400 },
    { what: "health", path: "/healthz", query: "", status: 200 },
    { what: "metrics", path: "/metrics", query: "", status: 200 },
  ];
  for (const c of cases) {
    const reply = await webRequest(`${c.path}?${c.query}`);
    let problem = reply.status === c.status ? replyProblem("GET", c.path, reply) : `status ${reply.status}: ${reply.body}`;
    if (!problem && c.punches !== undefined) {
      const n = JSON.parse(reply.body).punches.length;
      if (n !== c.punches) problem = `${n} punches, not ${c.punches}`;
    }
    check(`velto-web ${c.what}: ${reply.status} as described`, !problem, problem);
  }
  web.kill("SIGTERM");
  web = undefined;
}

try {
  if (check("velto answers on port 8081", await waitForVelto(), veltoLog)) {
    const sn = "OPENAPI1";
    const punches = "0042\t2026-12-14 08:00:00\t0\t1\n0043\t2026-12-14 08:01:30\t0\t1\n";
    // Run in this order: the upload precedes the downloads, the first poll the second.
    const cases = [
      { what: "handshake", method: "GET", path: "/iclock/cdata", query: `SN=${sn}&pushver=2.4.1`, status: 200 },
      { what: "handshake without SN", method: "GET", path: "/iclock/cdata", query: "pushver=2.4.1", status: 400 },
      { what: "first poll", method: "GET", path: "/iclock/getrequest", query: `SN=${sn}`, status: 200 },
      { what: "second poll", method: "GET", path: "/iclock/getrequest", query: `SN=${sn}`, status: 200 },
      { what: "poll without SN", method: "GET", path: "/iclock/getrequest", query: "sn=x", status: 400 },
      { what: "ATTLOG upload", method: "POST", path: "/iclock/cdata", query: `SN=${sn}&table=ATTLOG`, body: punches, status: 200 },
      { what: "upload of another table", method: "POST", path: "/iclock/cdata", query: `SN=${sn}&table=OPERLOG`, body: "x", status: 200 },
      { what: "command result", method: "POST", path: "/iclock/devicecmd", query: `SN=${sn}`, body: "ID=1&Return=0", status: 200 },
      { what: "download with records", method: "GET", path: "/records", query: `sn=${sn}&from=0&to=4102444800`, status: 200, records: 2 },
      { what: "download of an empty span", method: "GET", path: "/records", query: `sn=${sn}&from=10&to=1`, status: 200, records: 0 },
      { what: "download without parameters", method: "GET", path: "/records", query: "", status: 400 },
      { what: "download with a bad 'to'", method: "GET", path: "/records", query: "from=0&to=1e3&sn=A", status: 400 },
      { what: "download without sn", method: "GET", path: "/records", query: "from=0&to=1&SN=A", status: 400 },
    ];
    let storedRecord;
    for (const c of cases) {
      const reply = await request(c.method, `${c.path}?${c.query}`, c.body);
      let problem = reply.status === c.status ? replyProblem(c.method, c.path, reply) : `status ${reply.status}`;
      if (!problem && c.records !== undefined) {
        const list = JSON.parse(reply.body);
        if (list?.length !== c.records) problem = `${list?.length} records, not ${c.records}`;
        storedRecord ??= list[0];
      }
      check(`${c.what}: ${reply.status} as described`, !problem, problem);
    }

    // The record schema must be strict enough to catch a changed record, not only accept one.
    if (storedRecord) {
      const validate = compile(doc.components.schemas.Record);
      const without = (key) => Object.fromEntries(Object.entries(storedRecord).filter(([k]) => k !== key));
      const mutations = [
        ["a key left out", without("DeletedAt")],
        ["an extra key", { ...storedRecord, Extra: 1 }],
        ["a set deletion mark", { ...storedRecord, DeletedAt: storedRecord.CreatedAt }],
        ["a numeric employee number", { ...storedRecord, RecordEmployeeNumber: 42 }],
        ["a time with trailing zeros", { ...storedRecord, CreatedAt: "2026-12-14T08:00:02.50+01:00" }],
      ];
      for (const [what, record] of mutations) check(`the record schema rejects ${what}`, !validate(record));
    }
    await checkWeb(sn);
  }
} finally {
  web?.kill("SIGTERM");
  velto.kill("SIGTERM");
  rmSync(dir, { recursive: true, force: true });
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 && passed > 0 ? 0 : 1);
