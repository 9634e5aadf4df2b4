// Drives the MCP endpoint with the official TypeScript SDK client over Streamable HTTP and prints what it saw as
// one JSON object. Usage: node mcp-endpoint-client.mjs <endpoint URL> <token> <server id>
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, token, serverId] = process.argv.slice(2);
const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: "Bearer " + token } },
});
const client = new Client({ name: "orvane-tests", version: "1.0.0" });
await client.connect(transport);

const text = (result) => ({ isError: result.isError === true, text: result.content?.[0]?.text });
const report = {
    server: client.getServerVersion(),
    capabilities: client.getServerCapabilities(),
    instructions: client.getInstructions(),
    protocolVersion: transport.protocolVersion ?? null,
};
report.tools = (await client.listTools()).tools.map((tool) => tool.name);
report.ping = await client.ping();
report.logging = await client.setLoggingLevel("debug");
report.listServers = text(await client.callTool({ name: "list_servers", arguments: { include_homebrew: false } }));
report.getServer = text(await client.callTool({ name: "get_server", arguments: { server: serverId } }));
report.versions = text(await client.callTool({ name: "list_engine_versions", arguments: { type: "pg" } }));
report.missing = text(await client.callTool({ name: "get_server", arguments: { server: "no such server" } }));
try {
    await client.callTool({ name: "drop_tables", arguments: {} });
    report.unknownTool = "answered";
} catch (error) {
    report.unknownTool = { code: error.code, message: error.message };
}
await client.close();
process.stdout.write(JSON.stringify(report));
