// Drives `qvl mcp` with the official MCP client library, for the end-to-end
// tests. Reads one JSON job on stdin:
//   {command, args, env, timeoutMs, steps: [
//      {op: "listTools"},
//      {op: "callTool", name, arguments},
//      {op: "parallel", calls: [{name, arguments}, ...]},
//      {op: "ping"},
//      {op: "request", method, params}]}
// and prints one JSON document: the server's self-description as the client
// saw it, one result per step ({ok: value} or {error, code}) and the server's
// stderr. QVL_MCP_CLIENT_MODULES names the node_modules folder of the library.
"use strict";
const path = require("node:path");
const { createRequire } = require("node:module");

// Resolves packages as a file inside that folder would.
const load = createRequire(path.join(process.env.QVL_MCP_CLIENT_MODULES, "..", "index.cjs"));
const { Client } = load("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = load("@modelcontextprotocol/sdk/client/stdio.js");
const { z } = load("zod");

async function readJob() {
  let text = "";
  for await (const chunk of process.stdin) text += chunk;
  return JSON.parse(text);
}

function failure(e) {
  return { error: String(e && e.message ? e.message : e), code: e && e.code !== undefined ? e.code : null };
}

async function run(client, step, options) {
  switch (step.op) {
    case "listTools":
      return client.listTools(step.params || {}, options);
    case "callTool":
      return client.callTool({ name: step.name, arguments: step.arguments }, undefined, options);
    case "ping":
      return client.ping(options);
    case "request":
      return client.request({ method: step.method, params: step.params }, z.any(), options);
    case "parallel": {
      const started = Date.now();
      const results = await Promise.all(
        step.calls.map(async (c) => {
          const t0 = Date.now();
          try {
            const r = await client.callTool({ name: c.name, arguments: c.arguments }, undefined, options);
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
  const transport = new StdioClientTransport({
    command: job.command,
    args: job.args || [],
    env: job.env || {},
    stderr: "pipe",
  });
  let stderr = "";
  transport.stderr.on("data", (d) => (stderr += d.toString("utf8")));
  const client = new Client({ name: "qvl-e2e", version: "1.0.0" });
  const options = { timeout: job.timeoutMs || 30000 };
  const out = { steps: [] };
  try {
    await client.connect(transport, options);
    out.serverInfo = client.getServerVersion();
    out.capabilities = client.getServerCapabilities();
    out.instructions = client.getInstructions();
    for (const step of job.steps || []) {
      try {
        out.steps.push({ ok: await run(client, step, options) });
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
