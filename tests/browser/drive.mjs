// Serves the test portal page from a chosen host, opens it in headless
// Chromium and runs one of its flows against the local agent. Prints one JSON
// object with what the page saw and what crossed the network.
//
// node drive.mjs --api http://127.0.0.1:PORT --host localhost --flow sign
//      --pin 123456 --pdf in.pdf --out signed.pdf
// node drive.mjs --api http://127.0.0.1:PORT --host 127.0.0.2 --flow refused
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((acc, a, i, all) => (a.startsWith('--') ? [...acc, [a.slice(2), all[i + 1]]] : acc), []),
);
const here = path.dirname(fileURLToPath(import.meta.url));
const page = fs.readFileSync(path.join(here, 'portal.html'));

// The whole run is bounded: a hung browser must not hang the test suite.
const deadline = setTimeout(() => {
  console.log(JSON.stringify({ error: 'timed out' }));
  process.exit(3);
}, Number(args.timeout || 90) * 1000);

const server = http.createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
  res.end(page);
});
await new Promise((ok) => server.listen(0, args.host, ok));
const pageURL = `http://${args.host}:${server.address().port}/portal.html?api=${encodeURIComponent(args.api)}`;

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
const result = { pageURL, network: [] };
try {
  const context = await browser.newContext();
  const tab = await context.newPage();
  // The protocol's own view of the network: statuses of every request,
  // preflights and answers the page is not allowed to read included.
  const cdp = await context.newCDPSession(tab);
  await cdp.send('Network.enable');
  // responseReceivedExtraInfo carries the raw status and headers even when
  // the browser withholds the answer from the page; loadingFailed says why.
  const requests = new Map();
  const entry = (id) => {
    if (!requests.has(id)) requests.set(id, {});
    return requests.get(id);
  };
  cdp.on('Network.requestWillBeSent', (e) => Object.assign(entry(e.requestId), { method: e.request.method, url: e.request.url }));
  cdp.on('Network.responseReceivedExtraInfo', (e) => Object.assign(entry(e.requestId), { status: e.statusCode, headers: e.headers }));
  cdp.on('Network.responseReceived', (e) => {
    const r = entry(e.requestId);
    if (r.status === undefined) Object.assign(r, { status: e.response.status, headers: e.response.headers });
  });
  cdp.on('Network.loadingFailed', (e) => Object.assign(entry(e.requestId), { failed: e.errorText, cors: e.corsErrorStatus && e.corsErrorStatus.corsError }));
  const collect = () => {
    for (const r of requests.values()) {
      if (r.url && r.url.startsWith(args.api)) {
        // Raw headers keep the server's spelling; names are reported in
        // lower case so a reader need not care where they came from.
        const headers = Object.fromEntries(Object.entries(r.headers || {}).map(([k, v]) => [k.toLowerCase(), v]));
        result.network.push({ method: r.method, path: new URL(r.url).pathname, status: r.status, headers, failed: r.failed, cors: r.cors });
      }
    }
  };
  await tab.goto(pageURL);
  if (args.flow === 'sign') {
    const pdf = fs.readFileSync(args.pdf).toString('base64');
    const out = await tab.evaluate(([pin, b64, name]) => window.signFlow(pin, b64, name), [args.pin, pdf, path.basename(args.pdf)]);
    if (out.pdf) {
      fs.writeFileSync(args.out, Buffer.from(out.pdf, 'base64'));
      delete out.pdf;
    }
    result.page = out;
  } else {
    result.page = await tab.evaluate(() => window.refusedFlow());
  }
  // Preflights may be reported by the browser's network service only; give
  // the event stream a moment to settle before reporting.
  await new Promise((ok) => setTimeout(ok, 200));
  collect();
} catch (e) {
  result.error = String(e);
} finally {
  await browser.close();
  server.close();
  clearTimeout(deadline);
}
if (process.env.CHIPKEY_DRIVE_DUMP) fs.writeFileSync(process.env.CHIPKEY_DRIVE_DUMP, JSON.stringify(result, null, 1));
console.log(JSON.stringify(result));
