// Calls MCP tools one after the other with the official TypeScript SDK client over Streamable HTTP and prints
// each result as one element of a JSON array: {isError, text}, or {error} when the call itself failed.
// Usage: node mcp-tool-calls.mjs <endpoint URL> <token> '<[{"name": ..., "arguments": {...}}, ...]>'
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, token, callsJSON] = process.argv.slice(2);
const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: "Bearer " + token } },
});
const client = new Client({ name: "orvane-tests", version: "1.0.0" });
await client.connect(transport);
const results = [];
for (const call of JSON.parse(callsJSON)) {
    try {
        const result = await client.callTool(call, undefined, { timeout: 180000 });
        results.push({ isError: result.isError === true, text: result.content?.[0]?.text });
    } catch (error) {
        results.push({ error: String(error) });
    }
}
await client.close();
process.stdout.write(JSON.stringify(results));
