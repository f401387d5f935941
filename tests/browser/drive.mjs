// Serves the test portal page from a chosen host, opens it in headless
// Chromium and runs one of its flows against the local agent. Prints one JSON
// object with what the page saw and what crossed the network.
//
// node drive.mjs --api http://127.0.0.1:PORT --host localhost --flow sign
//      --pin 123456 --pdf in.pdf --out signed.pdf
// node drive.mjs --api http://127.0.0.1:PORT --host 127.0.0.2 --flow refused
// node drive.mjs --api ... --flow pair --code K7M2P9QX   (pairs the agent)
//
// A public https site, as the real portal is:
// node drive.mjs --api ... --https app.tindral.ro --loopback grant --flow sign ...
//   serves the page over https from 127.0.0.1 under that name, with a
//   certificate made for the run. Chromium resolves the name to 127.0.0.1 and
//   treats the page's server as a public address, so the agent is reached
//   across Local Network Access exactly as from the internet. "--loopback
//   grant" grants the page's origin the permission through the DevTools
//   protocol (the user's answer to the prompt); "--loopback ask" leaves it
//   unanswered, which a headless browser takes as a refusal.
//
// A page under a DNS name rebound to this machine:
// node drive.mjs --api ... --flow rebind --rebind evil.test
//   opens http://evil.test:AGENTPORT/about (the name resolving to 127.0.0.1)
//   and lets that page read its own origin, the agent.
import http from 'node:http';
import https from 'node:https';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import crypto from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((acc, a, i, all) => (a.startsWith('--') ? [...acc, [a.slice(2), all[i + 1]]] : acc), []),
);
const here = path.dirname(fileURLToPath(import.meta.url));
const page = fs.readFileSync(path.join(here, 'portal.html'));
const api = new URL(args.api);

// The whole run is bounded: a hung browser must not hang the test suite.
const deadline = setTimeout(() => {
  console.log(JSON.stringify({ error: 'timed out' }));
  process.exit(3);
}, Number(args.timeout || 90) * 1000);

// A self-signed certificate for the https page, made for this run. Chromium
// accepts it through its public key's hash, whatever name it is served under.
function testCertificate() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'chipkey-drive-'));
  try {
    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
      '-keyout', path.join(dir, 'key.pem'), '-out', path.join(dir, 'cert.pem'), '-days', '1',
      '-subj', `/CN=${args.https}`, '-addext', `subjectAltName=DNS:${args.https}`], { stdio: 'ignore' });
    const cert = fs.readFileSync(path.join(dir, 'cert.pem'));
    const key = fs.readFileSync(path.join(dir, 'key.pem'));
    const spki = crypto.createPublicKey(cert).export({ type: 'spki', format: 'der' });
    return { cert, key, spkiHash: crypto.createHash('sha256').update(spki).digest('base64') };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const serve = (req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
  res.end(page);
};
const certificate = args.https ? testCertificate() : null;
const server = certificate ? https.createServer({ cert: certificate.cert, key: certificate.key }, serve) : http.createServer(serve);
await new Promise((ok) => server.listen(0, args.https ? '127.0.0.1' : args.host || '127.0.0.1', ok));
const pagePort = server.address().port;
const pageOrigin = args.https ? `https://${args.https}:${pagePort}` : `http://${args.host}:${pagePort}`;
const pageURL = args.flow === 'rebind'
  ? `http://${args.rebind}:${api.port}/about`
  : `${pageOrigin}/portal.html?api=${encodeURIComponent(args.api)}`;

const launchArgs = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];
// Test names resolve to loopback and nothing else is looked up, so the run
// never leaves this machine.
const names = [args.https, args.rebind].filter(Boolean);
if (names.length) {
  launchArgs.push(`--host-resolver-rules=${names.map((n) => `MAP ${n} 127.0.0.1`).join(', ')}, MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1`);
}
if (certificate) {
  launchArgs.push(`--ignore-certificate-errors-spki-list=${certificate.spkiHash}`,
    `--ip-address-space-overrides=127.0.0.1:${pagePort}=public`);
}

const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args: launchArgs });
const result = { pageURL, network: [] };
try {
  const context = await browser.newContext();
  const tab = await context.newPage();
  // The protocol's own view of the network: statuses of every request,
  // preflights and answers the page is not allowed to read included.
  const cdp = await context.newCDPSession(tab);
  await cdp.send('Network.enable');
  if (args.loopback === 'grant') result.granted = await grantLoopbackAccess(browser, cdp, pageOrigin);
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
      if (r.url && new URL(r.url).port === api.port) {
        // Raw headers keep the server's spelling; names are reported in
        // lower case so a reader need not care where they came from.
        const headers = Object.fromEntries(Object.entries(r.headers || {}).map(([k, v]) => [k.toLowerCase(), v]));
        const u = new URL(r.url);
        result.network.push({ method: r.method, host: u.host, path: u.pathname, status: r.status, headers, failed: r.failed, cors: r.cors });
      }
    }
  };
  const opened = await tab.goto(pageURL);
  if (args.flow === 'sign') {
    const pdf = fs.readFileSync(args.pdf).toString('base64');
    const out = await tab.evaluate(([pin, b64, name]) => window.signFlow(pin, b64, name), [args.pin, pdf, path.basename(args.pdf)]);
    if (out.pdf) {
      fs.writeFileSync(args.out, Buffer.from(out.pdf, 'base64'));
      delete out.pdf;
    }
    result.page = out;
  } else if (args.flow === 'pair') {
    result.page = await tab.evaluate((code) => window.pairFlow(code), args.code);
  } else if (args.flow === 'rebind') {
    // What the rebound page can read of its own origin: the page it was
    // opened as, and the API under the same name.
    const readOwn = async (p) => {
      const res = await fetch(p);
      return { status: res.status, body: await res.text() };
    };
    result.page = {
      about: { status: opened.status(), body: await opened.text() },
      health: await tab.evaluate(readOwn, '/api/health'),
      slots: await tab.evaluate(readOwn, '/api/slots?all=1'),
    };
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

// Grants the page's origin access to loopback addresses, as a user does by
// answering the browser's prompt. Chromium names the permission
// "loopbackNetwork" since it split Local Network Access into loopback and
// local network; the first releases (142 on) had one "localNetworkAccess".
// The name the browser accepts is reported.
async function grantLoopbackAccess(browser, pageSession, origin) {
  const { targetInfo } = await pageSession.send('Target.getTargetInfo');
  const session = await browser.newBrowserCDPSession();
  let last;
  for (const name of ['loopbackNetwork', 'localNetworkAccess']) {
    try {
      await session.send('Browser.grantPermissions', { permissions: [name], origin, browserContextId: targetInfo.browserContextId });
      return name;
    } catch (e) {
      last = e;
    }
  }
  throw last;
}
