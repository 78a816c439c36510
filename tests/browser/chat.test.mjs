// Browser test of examples/chat.html against a real node: Debian's Chromium, driven by
// playwright-core, opens the page from a local static server, connects to a node started here,
// binds, sends, and receives a push from the HTTP API; a page from an origin that the node does
// not admit is refused.
//
// Environment: VELTO_BINARY (the node executable, required), VELTO_TEST_REDIS_ADDR (host:port of
// a running Redis; without it a private redis-server is started), VELTO_ARTIFACT_DIR (where the
// screenshot goes; default the current folder). Exits 0 only when every case passed.

import {execFileSync, spawn} from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import {chromium} from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const pageFile = path.resolve(here, '../../examples/chat.html');
const nodeID = 'browser-node';

// One bound for every single wait; the whole run has its own, so nothing can hang ctest.
const WAIT_MS = 15_000;
const RUN_MS = 150_000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Runs fn until it returns a truthy value or the bound passes; the error names what was awaited.
async function waitFor(what, fn, ms = WAIT_MS) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
    await sleep(50);
  }
}

function assert(cond, message) {
  if (!cond) throw new Error(message);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const {port} = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Serves the example page, and nothing else, on 127.0.0.1 at a port of the kernel's choice.
async function startStaticServer() {
  const server = http.createServer((req, res) => {
    const {pathname} = new URL(req.url, 'http://127.0.0.1');
    if (req.method === 'GET' && (pathname === '/' || pathname === '/chat.html')) {
      res.writeHead(200, {'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store'});
      res.end(fs.readFileSync(pageFile));
      return;
    }
    res.writeHead(404, {'Content-Type': 'text/plain'});
    res.end('not found\n');
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  return {server, origin: `http://127.0.0.1:${server.address().port}`};
}

async function closeServer(server) {
  server.closeAllConnections();
  await new Promise((r) => server.close(r));
}

// Children still running, for the watchdog to kill when the run overstays its bound.
const live = new Set();

// A child process whose output is kept in files for the failure report.
function startProcess(file, args, {cwd, env, name}) {
  const out = fs.openSync(path.join(cwd, `${name}.out`), 'w');
  const err = fs.openSync(path.join(cwd, `${name}.err`), 'w');
  const child = spawn(file, args, {cwd, env, stdio: ['ignore', out, err]});
  live.add(child);
  child.once('exit', () => live.delete(child));
  fs.closeSync(out);
  fs.closeSync(err);
  child.exited = new Promise((r) => child.once('exit', (code, signal) => r({code, signal})));
  child.once('error', () => {});
  return child;
}

async function stopProcess(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  const done = await Promise.race([child.exited.then(() => true), sleep(3000).then(() => false)]);
  if (!done) {
    child.kill('SIGKILL');
    await Promise.race([child.exited, sleep(3000)]);
  }
}

async function startPrivateRedis(dir) {
  const port = await freePort();
  const redis = startProcess(
      'redis-server',
      [
        '--port', String(port), '--bind', '127.0.0.1', '--save', '', '--appendonly', 'no', '--dir',
        dir
      ],
      {cwd: dir, env: process.env, name: 'redis'},
  );
  const addr = `127.0.0.1:${port}`;
  await waitFor(`redis-server on ${addr}`, async () => {
    if (redis.exitCode !== null) throw new Error('redis-server exited at start');
    return canConnect('127.0.0.1', port);
  });
  return {redis, addr};
}

function canConnect(host, port) {
  return new Promise((resolve) => {
    const s = net.connect({host, port});
    s.setTimeout(1000);
    s.once('connect', () => (s.destroy(), resolve(true)));
    s.once('error', () => resolve(false));
    s.once('timeout', () => (s.destroy(), resolve(false)));
  });
}

async function httpGet(url) {
  try {
    const res = await fetch(url, {signal: AbortSignal.timeout(2000)});
    return {status: res.status, body: await res.text()};
  } catch {
    return null;
  }
}

// Everything the node's own logger has written so far, whatever date its file names carry.
function nodeLog(workDir) {
  const dir = path.join(workDir, 'logs');
  if (!fs.existsSync(dir)) return '';
  return fs.readdirSync(dir)
      .filter((f) => f.startsWith(`${nodeID}-`) && f.endsWith('.log'))
      .sort()
      .map((f) => fs.readFileSync(path.join(dir, f), 'utf8'))
      .join('');
}

function findChromium() {
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('which', [name], {encoding: 'utf8'}).trim();
    } catch {
      // try the next name
    }
  }
  throw new Error('Chromium not found on PATH (scripts/setup installs Debian\'s chromium)');
}

// Opens the example page from origin, pointed at the node (`scheme` ws or wss); page errors are
// collected so that a failing script in the page fails the case. `browser` may be a context.
async function openChat(browser, origin, nodePort, scheme = 'ws') {
  const page = await browser.newPage({viewport: {width: 1100, height: 760}});
  page.setDefaultTimeout(WAIT_MS);
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  const wsURL = `${scheme}://127.0.0.1:${nodePort}/ws`;
  await page.goto(`${origin}/chat.html?ws=${encodeURIComponent(wsURL)}`);
  assert((await page.inputValue('#url')) === wsURL, 'the ?ws= parameter did not fill #url');
  return page;
}

async function expectMessage(page, content, kind, sender) {
  const entry = page.locator('#messages li.in', {hasText: content});
  await entry.first().waitFor();
  const text = await entry.first().innerText();
  assert(text.includes(kind), `entry for "${content}" lacks its kind "${kind}": ${text}`);
  assert(text.includes(sender), `entry for "${content}" lacks its sender "${sender}": ${text}`);
}

async function postJSON(url, body) {
  const res = await fetch(url, {
    method: 'POST',
    headers: {'Content-Type': 'application/json'},
    body: JSON.stringify(body),
    signal: AbortSignal.timeout(WAIT_MS),
  });
  return {status: res.status, body: await res.text()};
}

async function main() {
  const binary = process.env.VELTO_BINARY;
  assert(
      binary && fs.existsSync(binary),
      `VELTO_BINARY must name the built node (got "${binary ?? ''}")`);
  const artifacts = process.env.VELTO_ARTIFACT_DIR || process.cwd();
  fs.mkdirSync(artifacts, {recursive: true});

  const workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'velto-browser-'));
  const cleanups = [];
  const results = [];
  let node = null;
  try {
    let redisAddr = process.env.VELTO_TEST_REDIS_ADDR;
    if (!redisAddr) {
      const own = await startPrivateRedis(workDir);
      cleanups.push(() => stopProcess(own.redis));
      redisAddr = own.addr;
    }

    const allowed = await startStaticServer();
    cleanups.push(() => closeServer(allowed.server));
    const refused = await startStaticServer();
    cleanups.push(() => closeServer(refused.server));

    // The node's settings come from here alone: what the caller's environment says of logs or
    // origins must not leak in.
    const nodePort = await freePort();
    const env = {...process.env};
    for (const k of ['LOG_DIR', 'LOG_ROTATE_FREQ', 'REDIS_PASSWORD']) delete env[k];
    Object.assign(env, {
      NODE_ID: nodeID,
      PORT: String(nodePort),
      REDIS_ADDR: redisAddr,
      WS_ALLOWED_ORIGINS: allowed.origin,
      VELTO_HTTP_MODE: 'release',
    });
    fs.writeFileSync(path.join(workDir, '.env'), '');
    node = startProcess(binary, [], {cwd: workDir, env, name: 'node'});
    cleanups.push(() => stopProcess(node));
    const base = `http://127.0.0.1:${nodePort}`;
    await waitFor('the node\'s /health', async () => {
      if (node.exitCode !== null)
        throw new Error(`the node exited at start with status ${node.exitCode}`);
      const r = await httpGet(`${base}/health`);
      return r && r.status === 200;
    });

    // A second node with TLS, on a self-signed pair made here, for the wss:// case.
    const tlsDir = fs.mkdtempSync(path.join(os.tmpdir(), 'velto-browser-tls-'));
    cleanups.push(() => fs.rmSync(tlsDir, {recursive: true, force: true}));
    execFileSync(
        'openssl',
        [
          'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days',
          '2', '-subj', '/CN=127.0.0.1', '-keyout', path.join(tlsDir, 'key.pem'), '-out',
          path.join(tlsDir, 'cert.pem')
        ],
        {stdio: 'ignore', timeout: 30_000});
    fs.writeFileSync(path.join(tlsDir, '.env'), '');
    const tlsPort = await freePort();
    const tlsNode = startProcess(binary, [], {
      cwd: tlsDir,
      env: {
        ...env,
        NODE_ID: 'browser-tls',
        PORT: String(tlsPort),
        TLS_CERT_FILE: 'cert.pem',
        TLS_KEY_FILE: 'key.pem',
      },
      name: 'tls-node',
    });
    cleanups.push(() => stopProcess(tlsNode));
    await waitFor('the TLS node\'s port', async () => {
      if (tlsNode.exitCode !== null)
        throw new Error(`the TLS node exited at start with status ${tlsNode.exitCode}`);
      return canConnect('127.0.0.1', tlsPort);
    });

    const browser = await chromium.launch({
      executablePath: findChromium(),
      headless: true,
      timeout: 30_000,
      args: [
        '--headless',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        // Chromium's sandbox refuses to run as root.
        ...(process.getuid?.() === 0 ? ['--no-sandbox'] : []),
      ],
    });
    cleanups.push(() => Promise.race([browser.close(), sleep(5000)]));

    const user = `browser-user-${process.pid}-${Date.now()}`;
    let page = null;
    let clientID = '';

    const cases = [
      {
        name: 'a page from an allowed origin connects, binds and shows a push to its user',
        run: async () => {
          page = await openChat(browser, allowed.origin, nodePort);
          await page.click('#connect');
          await page.locator('#status[data-state="open"]').waitFor();
          clientID = await waitFor(
              'the client id from the welcome frame',
              async () => (await page.textContent('#client-id')).trim(),
          );
          assert(
              /^browser-node-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}$/.test(
                  clientID),
              `unexpected client id "${clientID}"`,
          );

          await page.fill('#user', user);
          await page.click('#bind');
          const bound = `✅ 绑定成功: \n  ClientID=${clientID} \n  UserID=${user}`;
          await waitFor('the node\'s bind success line', () => nodeLog(workDir).includes(bound));

          const push = await postJSON(`${base}/send-to-user`, {
            sender_user_id: 'backend',
            receiver_user_id: user,
            message_type: 0,
            message_content: 'hello from the backend',
          });
          assert(push.status === 200, `/send-to-user answered ${push.status}: ${push.body}`);
          assert(
              push.body === `{"code":0,"message":"消息已发送至用户 ${user}","status":"success"}`,
              `/send-to-user answered ${push.body}`,
          );
          await expectMessage(page, 'hello from the backend', 'text', 'backend');

          // Received content is another client's text, never markup for the page.
          const markup = '<img id="injected" src="x"><b>bold?</b>';
          await postJSON(`${base}/send-to-user`, {
            sender_user_id: 'backend',
            receiver_user_id: user,
            message_type: 4,
            message_content: markup,
          });
          await expectMessage(page, markup, 'prescription', 'backend');
          assert(
              (await page.locator('#messages img, #messages b').count()) === 0,
              'content became markup');
          assert(page.errors.length === 0, `page errors: ${page.errors.join('; ')}`);
        },
      },
      {
        name: 'the send form reaches a client id and a user, and the node delivers back',
        run: async () => {
          assert(page && clientID, 'needs the connected page of the case before');
          // Rows: which address field is filled, the kind chosen, the content.
          const sends = [
            {
              target: clientID,
              receiver: '',
              type: '2',
              kind: 'audio',
              content: 'to my own client id'
            },
            {target: '', receiver: user, type: '6', kind: 'video call', content: 'to my own user'},
            {
              target: clientID,
              receiver: 'someone-else',
              type: '0',
              kind: 'text',
              content: 'target wins'
            },
          ];
          for (const s of sends) {
            await page.fill('#target', s.target);
            await page.fill('#receiver', s.receiver);
            await page.selectOption('#type', s.type);
            await page.fill('#content', s.content);
            await page.click('#send');
            await expectMessage(page, s.content, s.kind, user);
            const from = await page.locator('#messages li.in', {hasText: s.content})
                             .first()
                             .locator('a.pick')
                             .textContent();
            assert(
                from === clientID, `"${s.content}" shows sender client ${from}, not ${clientID}`);
          }
          assert(page.errors.length === 0, `page errors: ${page.errors.join('; ')}`);
          await page.screenshot({path: path.join(artifacts, 'chat.png'), fullPage: true});
        },
      },
      {
        name: 'over wss:// a page connects to a node with TLS, binds and gets its message back',
        run: async () => {
          // The certificate is self-signed: this context alone accepts it.
          const context = await browser.newContext({ignoreHTTPSErrors: true});
          try {
            const secure = await openChat(context, allowed.origin, tlsPort, 'wss');
            await secure.click('#connect');
            await secure.locator('#status[data-state="open"]').waitFor();
            const id = await waitFor(
                'the client id over wss',
                async () => (await secure.textContent('#client-id')).trim(),
            );
            assert(id.startsWith('browser-tls-'), `unexpected client id "${id}" over wss`);
            await secure.fill('#user', 'wss-user');
            await secure.click('#bind');
            await secure.fill('#target', id);
            await secure.fill('#receiver', '');
            await secure.selectOption('#type', '0');
            await secure.fill('#content', 'over wss');
            await secure.click('#send');
            await expectMessage(secure, 'over wss', 'text', 'wss-user');
            assert(secure.errors.length === 0, `page errors: ${secure.errors.join('; ')}`);
          } finally {
            await context.close();
          }
        },
      },
      {
        name: 'a page from an origin not on the list is refused',
        run: async () => {
          const before = nodeLog(workDir).split('⚠️ WebSocket升级失败').length;
          const other = await openChat(browser, refused.origin, nodePort);
          try {
            await other.click('#connect');
            await other.locator('#status[data-state="closed"]').waitFor();
            assert(
                (await other.textContent('#client-id')).trim() === '',
                'a refused page got a client id');
            assert(await other.isDisabled('#bind'), 'bind is enabled on a refused page');
            await waitFor('the node\'s upgrade failure line', () => {
              const log = nodeLog(workDir);
              return log.split('⚠️ WebSocket升级失败').length > before &&
                  log.includes('ClientIP=127.0.0.1');
            });
            assert(other.errors.length === 0, `page errors: ${other.errors.join('; ')}`);
          } finally {
            await other.close();
          }
        },
      },
    ];

    for (const c of cases) {
      try {
        await c.run();
        results.push({name: c.name, ok: true});
        console.log(`ok - ${c.name}`);
      } catch (e) {
        results.push({name: c.name, ok: false});
        console.log(`not ok - ${c.name}\n  ${e.stack || e}`);
      }
    }
  } catch (e) {
    results.push({name: 'setup', ok: false});
    console.log(`not ok - setup\n  ${e.stack || e}`);
  } finally {
    for (const f of cleanups.reverse()) {
      try {
        await f();
      } catch (e) {
        console.log(`cleanup: ${e.message}`);
      }
    }
  }

  const failed = results.filter((r) => !r.ok).length;
  if (failed) {
    // What the node said is the first thing one needs to see when a case fails.
    const tail = (text) => text.split('\n').slice(-40).join('\n');
    console.log(`--- node log (${workDir}/logs)\n${tail(nodeLog(workDir))}`);
    for (const f of ['node.out', 'node.err']) {
      const p = path.join(workDir, f);
      if (fs.existsSync(p)) console.log(`--- ${f}\n${tail(fs.readFileSync(p, 'utf8'))}`);
    }
  } else {
    fs.rmSync(workDir, {recursive: true, force: true});
  }
  console.log(`${results.length - failed} passed, ${failed} failed`);
  return failed ? 1 : 0;
}

// The whole run is bounded: past the bound the process ends with a failure, children included.
const watchdog = setTimeout(() => {
  console.log(`the browser test did not finish within ${RUN_MS / 1000} s\n0 passed, 1 failed`);
  for (const child of live) child.kill('SIGKILL');
  process.exit(1);
}, RUN_MS);

main().then(
    (code) => {
      clearTimeout(watchdog);
      process.exit(code);
    },
    (e) => {
      console.log(`${e.stack || e}\n0 passed, 1 failed`);
      process.exit(1);
    },
);
