// The peer: the official TypeScript SDK server in stateless JSON mode behind Node's http server with a Bearer
// check, answering tools/list and tools/call with the same JSON the product's endpoint gave. Prints its port.
// Usage: node sdk-server.mjs <token> <tools/list result file> <list_servers text file>
import fs from "node:fs";
import http from "node:http";

const sdk = process.env.SDK_DIR;
const { Server } = await import(`${sdk}/dist/esm/server/index.js`);
const { StreamableHTTPServerTransport } = await import(`${sdk}/dist/esm/server/streamableHttp.js`);
const { ListToolsRequestSchema, CallToolRequestSchema } = await import(`${sdk}/dist/esm/types.js`);

const [token, toolsFile, listFile] = process.argv.slice(2);
const tools = JSON.parse(fs.readFileSync(toolsFile, "utf8")).tools;
const listText = fs.readFileSync(listFile, "utf8");

const httpServer = http.createServer(async (req, res) => {
    if (req.headers.authorization !== `Bearer ${token}`) {
        res.writeHead(401).end();
        return;
    }
    let body = "";
    for await (const chunk of req) body += chunk;
    const server = new Server({ name: "peer", version: "1.0.0" }, { capabilities: { tools: { listChanged: false } } });
    server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
    server.setRequestHandler(CallToolRequestSchema, async () => ({
        content: [{ type: "text", text: listText }],
        isError: false,
    }));
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
    res.on("close", () => {
        transport.close();
        server.close();
    });
    await server.connect(transport);
    await transport.handleRequest(req, res, JSON.parse(body));
});
httpServer.listen(0, "127.0.0.1", () => {
    process.stdout.write(`${httpServer.address().port}\n`);
});
