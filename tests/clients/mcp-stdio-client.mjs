// Runs orvane-mcp under the official TypeScript SDK client over stdio, as a coding agent does, and prints what it
// saw as one JSON object. Usage: node mcp-stdio-client.mjs <orvane-mcp> <connected|unreachable>
// The bridge gets the SDK's default environment (HOME, PATH and a few more) plus the test's data folder and
// bundle, nothing else.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport, getDefaultEnvironment } from "@modelcontextprotocol/sdk/client/stdio.js";

const [command, mode] = process.argv.slice(2);
const env = getDefaultEnvironment();
for (const name of ["XDG_DATA_HOME", "ORVANE_BUNDLE"]) {
    if (process.env[name]) env[name] = process.env[name];
}
const transport = new StdioClientTransport({ command, args: [], env, stderr: "pipe" });
let stderr = "";
let stderrEnded = false;
transport.stderr.on("data", (chunk) => {
    stderr += chunk;
});
transport.stderr.on("end", () => {
    stderrEnded = true;
});
const client = new Client({ name: "orvane-tests", version: "1.0.0" });
const failure = (error) => ({ code: error.code, message: error.message });
const report = {};
if (mode === "unreachable") {
    try {
        await client.connect(transport);
        report.connect = "connected";
    } catch (error) {
        report.connect = failure(error);
    }
} else {
    await client.connect(transport);
    report.server = client.getServerVersion();
    report.tools = (await client.listTools()).tools.map((tool) => tool.name);
    // Many in flight at once; each answer must come back whole and find its request by id.
    const [pings, listed] = await Promise.all([
        Promise.all(Array.from({ length: 20 }, () => client.ping())),
        client.callTool({ name: "list_servers", arguments: { include_homebrew: false } }),
    ]);
    report.pings = pings;
    report.listServers = { isError: listed.isError === true, text: listed.content?.[0]?.text };
    try {
        await client.callTool({ name: "drop_tables", arguments: {} });
        report.unknownTool = "answered";
    } catch (error) {
        report.unknownTool = failure(error);
    }
}
// close() ends the bridge's input and gives it 2 s to end before it signals it.
const pid = transport.pid;
const started = Date.now();
await client.close();
report.closeMs = Date.now() - started;
let running = false;
try {
    process.kill(pid, 0);
    running = true;
} catch {
    running = false;
}
report.stillRunning = running;
// What the bridge wrote to standard error may still be on its way when its process has ended.
if (!stderrEnded) await new Promise((resolve) => {
    transport.stderr.once("end", resolve);
    setTimeout(resolve, 2000).unref();
});
report.stderr = stderr;
process.stdout.write(JSON.stringify(report));
