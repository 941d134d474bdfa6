// The band web app's discovery check run outside the browser, for the contract test of the
// local web server's "/local/discover": reads {answer, destination, nonce, now_ms, service}
// from the JSON file named first and prints the check's verdict, "true" or "false".
// Run with `node --experimental-default-type=module`.
import { readFileSync } from "node:fs";
import { pathToFileURL } from "node:url";
import path from "node:path";

globalThis.window = globalThis;
const input = JSON.parse(readFileSync(process.argv[2], "utf8"));
const here = path.dirname(new URL(import.meta.url).pathname);
const { verifyLocalDiscovery } = await import(pathToFileURL(path.join(here, "..", "..", "webapp", "auto-follow.js")).href);
const verdict = await verifyLocalDiscovery(input.answer, input.destination, input.nonce, input.now_ms, input.service);
process.stdout.write(String(verdict));
