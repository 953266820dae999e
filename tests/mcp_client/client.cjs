// Drives `qvl mcp` with the official MCP client library, for the end-to-end
// tests. Reads one JSON job on stdin:
//   {command, args, env, timeoutMs, sdk, versionNegotiation, steps: [
//      {op: "listTools"},
//      {op: "callTool", name, arguments},
//      {op: "parallel", calls: [{name, arguments}, ...]},
//      {op: "ping"},
//      {op: "request", method, params},
//      {op: "waitAborted", control, path}]}
// A listTools or callTool step may carry its own timeoutMs, or abortWhenSeen
// {control, path}: its abort signal fires once the fake service at `control`
// has seen a request to `path`; waitAborted waits until the fake saw the
// client of such a request hang up. Prints one JSON document: the server's
// self-description as the client saw it, the era and protocol version it
// settled on, one result per step ({ok: value} or {error, code}), the lines
// sent and received after the connection was made, and the server's stderr. sdk 2 drives the
// 2.x client (`@modelcontextprotocol/client`, Node 20 or later), built with
// the job's versionNegotiation option; otherwise the 1.x SDK, which always
// opens with initialize. QVL_MCP_CLIENT_MODULES names the node_modules folder
// of the libraries.
"use strict";
const path = require("node:path");
const { createRequire } = require("node:module");

// Resolves packages as a file inside that folder would.
const load = createRequire(path.join(process.env.QVL_MCP_CLIENT_MODULES, "..", "index.cjs"));
const { z } = load("zod");

// The client class, its stdio transport and its tools/call, which takes a
// result schema before the options in 1.x only.
function library(sdk) {
  if (sdk === 2) {
    return {
      Client: load("@modelcontextprotocol/client").Client,
      StdioClientTransport: load("@modelcontextprotocol/client/stdio").StdioClientTransport,
      callTool: (client, params, options) => client.callTool(params, options),
    };
  }
  return {
    Client: load("@modelcontextprotocol/sdk/client/index.js").Client,
    StdioClientTransport: load("@modelcontextprotocol/sdk/client/stdio.js").StdioClientTransport,
    callTool: (client, params, options) => client.callTool(params, undefined, options),
  };
}

async function readJob() {
  let text = "";
  for await (const chunk of process.stdin) text += chunk;
  return JSON.parse(text);
}

function failure(e) {
  return { error: String(e && e.message ? e.message : e), code: e && e.code !== undefined ? e.code : null };
}

// The fake service's log entries of requests to `path`.
async function logged(control, path) {
  const answer = await fetch(control + "/_control/log");
  return (await answer.json()).requests.filter((r) => r.path === path);
}

async function until(control, path, test) {
  while (!test(await logged(control, path))) await new Promise((r) => setTimeout(r, 50));
}

// The step's own options: its timeout, or an abort signal fired by the fake's log.
function stepOptions(step, options) {
  const own = Object.assign({}, options);
  if (step.timeoutMs) own.timeout = step.timeoutMs;
  if (step.abortWhenSeen) {
    const controller = new AbortController();
    own.signal = controller.signal;
    const { control, path } = step.abortWhenSeen;
    until(control, path, (seen) => seen.length > 0).then(() => controller.abort("gave up"));
  }
  return own;
}

async function run(lib, client, step, baseOptions) {
  const options = stepOptions(step, baseOptions);
  switch (step.op) {
    case "listTools":
      return client.listTools(step.params || {}, options);
    case "callTool":
      return lib.callTool(client, { name: step.name, arguments: step.arguments }, options);
    case "ping":
      return client.ping(options);
    case "waitAborted":
      await until(step.control, step.path, (seen) => seen.some((r) => r.aborted));
      return true;
    case "request":
      return client.request({ method: step.method, params: step.params }, z.any(), options);
    case "parallel": {
      const started = Date.now();
      const results = await Promise.all(
        step.calls.map(async (c) => {
          const t0 = Date.now();
          try {
            const r = await lib.callTool(client, { name: c.name, arguments: c.arguments }, options);
            return { ok: r, ms: Date.now() - t0 };
          } catch (e) {
            return Object.assign(failure(e), { ms: Date.now() - t0 });
          }
        }),
      );
      return { results, ms: Date.now() - started };
    }
    default:
      throw new Error("unknown step " + step.op);
  }
}

async function main() {
  const job = await readJob();
  const lib = library(job.sdk);
  const transport = new lib.StdioClientTransport({
    command: job.command,
    args: job.args || [],
    env: job.env || {},
    stderr: "pipe",
  });
  let stderr = "";
  transport.stderr.on("data", (d) => (stderr += d.toString("utf8")));
  const client = new lib.Client(
    { name: "qvl-e2e", version: "1.0.0" },
    job.versionNegotiation ? { versionNegotiation: job.versionNegotiation } : undefined,
  );
  const options = { timeout: job.timeoutMs || 30000 };
  const out = { steps: [], sent: [], received: [] };
  try {
    await client.connect(transport, options);
    // The wire from here on, as the transport carries it.
    const send = transport.send.bind(transport);
    transport.send = (message, ...rest) => {
      out.sent.push(JSON.stringify(message));
      return send(message, ...rest);
    };
    const onmessage = transport.onmessage;
    transport.onmessage = (message, ...rest) => {
      out.received.push(JSON.stringify(message));
      return onmessage(message, ...rest);
    };
    out.serverInfo = client.getServerVersion();
    out.capabilities = client.getServerCapabilities();
    out.instructions = client.getInstructions();
    if (client.getProtocolEra) out.era = client.getProtocolEra();
    if (client.getNegotiatedProtocolVersion) out.protocolVersion = client.getNegotiatedProtocolVersion();
    for (const step of job.steps || []) {
      try {
        out.steps.push({ ok: await run(lib, client, step, options) });
      } catch (e) {
        out.steps.push(failure(e));
      }
    }
  } catch (e) {
    out.connectError = failure(e);
  }
  await client.close();
  out.stderr = stderr;
  process.stdout.write(JSON.stringify(out));
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e) + "\n");
  process.exit(1);
});
