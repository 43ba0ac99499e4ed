// Opens a login URL in a real headless Chromium (Debian's /usr/bin/chromium, driven by
// puppeteer-core, which never downloads a browser of its own), lets a sign-in module act on
// the identity provider's pages as a person would, and waits until the browser shows our
// loopback server's success page; then saves a screenshot of it.
//
// usage: node open.mjs --signin NAME --screenshot FILE.png [--expect TEXT] [--timeout SECONDS]
//                      [--trust CERT.pem]... [--option KEY=VALUE]... URL
//   --signin NAME   the module signin/NAME.mjs: `export default async function (page, ctx)`,
//                   with ctx = {url, options, log, deadline, isLoopbackHTTP, shortURL}; it returns once the browser is
//                   on its way back to the loopback server (or at once, for a page that
//                   submits itself)
//   --expect TEXT   what the success page says (default: our login's success text)
//   --anywhere      the success page may be any origin's (the provider's own, for a sign-in
//                   on another device), not only our loopback server's
//   --timeout       the bound on the whole run, browser start included (default 60)
//   --trust FILE    a PEM file of HTTPS server certificates to accept: their public keys are
//                   pinned, nothing else is trusted beyond the system's roots
//   --option K=V    handed to the sign-in module
// Exits 0 once the screenshot is written; 1 with a message on standard error otherwise (a
// failure screenshot, FILE-failure.png, is attempted then). Prints the page it ended on as
// "shown: ORIGIN/PATH: TEXT": the query is left out, since a callback's carries the
// authorization code.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';
import puppeteer from 'puppeteer-core';

const CHROMIUM = '/usr/bin/chromium';
const here = path.dirname(new URL(import.meta.url).pathname);

let args;
try {
  args = parseArgs({
    allowPositionals: true,
    options: {
      signin: { type: 'string' },
      screenshot: { type: 'string' },
      expect: { type: 'string', default: 'Authentication successful. Please close this window.' },
      anywhere: { type: 'boolean', default: false },
      timeout: { type: 'string', default: '60' },
      trust: { type: 'string', multiple: true, default: [] },
      option: { type: 'string', multiple: true, default: [] },
    },
  });
} catch (e) {
  console.error(`open.mjs: ${e.message}`);
  process.exit(2);
}
const { values: opt, positionals } = args;
const timeoutMs = Number(opt.timeout) * 1000;
if (positionals.length !== 1 || !opt.signin || !opt.screenshot || !(timeoutMs > 0)) {
  console.error('usage: open.mjs --signin NAME --screenshot FILE.png [--expect TEXT] [--timeout SECONDS] [--trust PEM]... [--option K=V]... URL');
  process.exit(2);
}
const startURL = positionals[0];
const deadline = Date.now() + timeoutMs;
const log = (msg) => console.error(`open.mjs: ${msg}`);
// Queries and fragments stay out of the log: a callback's carries the authorization code.
const shortURL = (u) => {
  try {
    const p = new URL(u);
    return p.protocol === 'about:' || p.protocol === 'data:' ? p.protocol : `${p.origin}${p.pathname}`;
  } catch {
    return '(unparsable URL)';
  }
};
const isLoopbackHTTP = (u) => {
  try {
    const p = new URL(u);
    return p.protocol === 'http:' && (/^127\.\d+\.\d+\.\d+$/.test(p.hostname) || ['localhost', '[::1]'].includes(p.hostname));
  } catch {
    return false;
  }
};
const options = Object.fromEntries(
  opt.option.map((kv) => {
    const i = kv.indexOf('=');
    return i < 0 ? [kv, ''] : [kv.slice(0, i), kv.slice(i + 1)];
  }),
);

// The SPKI pins Chromium accepts in place of a chain to a system root.
function spkiPins(files) {
  const pins = [];
  for (const file of files) {
    const pems = fs.readFileSync(file, 'utf8').match(/-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----/g) || [];
    if (pems.length === 0) throw new Error(`no certificate in ${file}`);
    for (const pem of pems) {
      const der = new crypto.X509Certificate(pem).publicKey.export({ type: 'spki', format: 'der' });
      pins.push(crypto.createHash('sha256').update(der).digest('base64'));
    }
  }
  return pins;
}

let browser = null;
let page = null;
let finished = false;

// Bounded on its own: a hung browser must not keep the run past its deadline.
const within = (ms, promise) =>
  Promise.race([promise, new Promise((resolve) => setTimeout(resolve, ms).unref())]).catch(() => {});

async function closeBrowser() {
  if (browser) await within(5000, browser.close());
  // Whatever is left of the browser is killed by puppeteer-core's exit handler.
}

async function failWith(message) {
  if (finished) return;
  finished = true;
  log(`FAILED: ${message}`);
  if (page) {
    log(`the page shown: ${shortURL(page.url())}`);
    const failShot = opt.screenshot.replace(/\.png$/, '') + '-failure.png';
    await within(5000, page.screenshot({ path: failShot, type: 'png' }).then(() => log(`failure screenshot: ${failShot}`)));
  }
  await closeBrowser();
  process.exit(1);
}

const watchdog = setTimeout(() => failWith(`no success page after ${opt.timeout} s`), timeoutMs);

// The success page: our loopback server's, a 200, with the expected text.
async function waitForSuccess(lastMainStatus) {
  let text = '';
  while (Date.now() < deadline) {
    const url = page.url();
    if (isLoopbackHTTP(url) || opt.anywhere) {
      // A navigation in progress destroys the context under evaluate: try again.
      text = await page.evaluate(() => document.body?.innerText ?? '').catch(() => '');
      if (text.includes(opt.expect)) {
        const status = lastMainStatus();
        if (status !== 200) throw new Error(`the loopback page answered ${status}: ${text.trim()}`);
        return { url, text: text.trim() };
      }
      // Our server answers once: a page of its own that is not the success page is final.
      if (isLoopbackHTTP(url) && text.trim() !== '' && lastMainStatus() !== null && lastMainStatus() >= 400) {
        throw new Error(`the loopback server answered ${lastMainStatus()}: ${text.trim()}`);
      }
    }
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  throw new Error(`no success page after ${opt.timeout} s`);
}

async function main() {
  const signIn = (await import(path.join(here, 'signin', `${path.basename(opt.signin)}.mjs`))).default;
  if (!fs.existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing: install Debian's chromium (scripts/install-deps.sh)`);
  const chromiumArgs = [
    '--disable-dev-shm-usage',
    '--disable-gpu',
    '--no-first-run',
    // Nothing leaves the machine: every host but the loopback fails to resolve (the provider's
    // pages link web fonts, for one).
    '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.*.*.*, EXCLUDE [::1]',
  ];
  const pins = spkiPins(opt.trust);
  if (pins.length) chromiumArgs.push(`--ignore-certificate-errors-spki-list=${pins.join(',')}`);
  // Chromium's sandbox refuses to start as root; anyone else keeps it.
  if (process.getuid() === 0) chromiumArgs.push('--no-sandbox');

  browser = await puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    // A profile of its own, made under TMPDIR and removed by close.
    args: chromiumArgs,
    timeout: Math.max(1000, deadline - Date.now()),
  });
  log(`started ${await browser.version()}`);
  page = await browser.newPage();
  page.setDefaultTimeout(Math.max(1000, deadline - Date.now()));

  let mainStatus = null;
  page.on('response', (r) => {
    if (r.request().isNavigationRequest() && r.frame() === page.mainFrame()) {
      mainStatus = r.status();
      log(`page ${r.status()} ${shortURL(r.url())}`);
    }
  });
  page.on('requestfailed', (r) => {
    if (r.isNavigationRequest()) log(`navigation failed: ${shortURL(r.url())}: ${r.failure()?.errorText}`);
  });

  await page.goto(startURL, { waitUntil: 'load' });
  await signIn(page, { url: startURL, options, log, deadline, isLoopbackHTTP, shortURL });
  const shown = await waitForSuccess(() => mainStatus);
  console.log(`shown: ${shortURL(shown.url)}: ${shown.text}`);

  const tmp = `${opt.screenshot}.tmp-${process.pid}.png`;
  await page.screenshot({ path: tmp, type: 'png' });
  fs.renameSync(tmp, opt.screenshot);
  log(`screenshot: ${opt.screenshot}`);
}

main().then(
  async () => {
    if (finished) return;
    finished = true;
    clearTimeout(watchdog);
    await closeBrowser();
    process.exit(0);
  },
  (e) => failWith(e?.message ?? String(e)),
);
