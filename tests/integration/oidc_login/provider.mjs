// A real OpenID provider for the login tests and the demo, on 127.0.0.1 over HTTPS.
//
// usage: node provider.mjs CERT KEY WORKDIR CONFIG.json
// CONFIG: {"clients": [{client_id, client_secret, redirect_uris, id_token_signed_response_alg,
//                       token_endpoint_auth_method}],
//          "idTokenTTL": seconds, "accessTokenTTL": seconds, "rotateRefreshToken": bool,
//          "noPKCE": bool, "noRevocation": bool, "deviceFlow": bool}
// With rotateRefreshToken every refresh token works once, and a second use revokes the
// grant, as providers that rotate them do. PKCE (S256) is required of every client, the
// library's default; with noPKCE the discovery document lists no PKCE method and codes
// are issued without it, as older providers do. Refresh tokens can be revoked at
// /token/revocation, which discovery names, unless noRevocation. A client registered with
// token_endpoint_auth_method "client_secret_post" that authenticates with a Basic header
// anyway is refused (401 invalid_client) at every endpoint, as strict providers do (the
// library itself takes either). Read on every request, when present:
//   WORKDIR/ttl             the lifetime in seconds of the ID and access tokens it issues;
//   WORKDIR/token_delay_ms  how long the token endpoint waits before it answers;
//   WORKDIR/no_refresh_id_token  (any content) refresh answers leave the id_token out, as
//                           OIDC Core allows; refresh and access tokens come as before.
// Appends "METHOD PATH grant_type STATUS" to WORKDIR/provider_requests for every
// request, then: for authorization requests "pkce=METHOD" (or "pkce=none"); for refused
// ones the OAuth error; for the client's POSTs (token, revocation, device endpoints)
// "auth=basic", "auth=post" or "auth=none", the way the client authenticated, and
// "refresh_token=TOKEN" when the form carries one. Appends every token its token
// endpoint hands out to WORKDIR/issued_tokens, one a line.
// With deviceFlow, the device authorization grant (RFC 8628) is offered and held to its
// rules: the answer names an interval, and a poll that comes sooner than the interval
// after the one before (5 s more for each slow_down given) is answered slow_down and
// logged "too early". Read when a code is made or polled, when present:
//   WORKDIR/device_interval      the interval in seconds it names (default 1);
//   WORKDIR/device_ttl           how long a device code lives, in seconds (default 600);
//   WORKDIR/device_expires_in    the expires_in it tells the client (default the TTL);
//   WORKDIR/device_slow_downs    how many polls of each code are answered slow_down
//                                first, whenever they come (default 0).
// Writes WORKDIR/provider_port once listening. Stops by itself after 300 s in case the
// test that started it dies.
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import Provider from 'oidc-provider';

const [cert, key, workdir, configFile] = process.argv.slice(2);
const config = JSON.parse(fs.readFileSync(configFile, 'utf8'));

const rsa = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 }).privateKey.export({ format: 'jwk' });
const ec = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' }).privateKey.export({ format: 'jwk' });

// A number from a file of the work directory, or the fallback when it is absent.
const setting = (name, fallback) => {
  try {
    return Number(fs.readFileSync(path.join(workdir, name), 'utf8'));
  } catch {
    return fallback;
  }
};

const server = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) });
server.listen(0, '127.0.0.1', () => {
  const port = server.address().port;
  const provider = new Provider(`https://127.0.0.1:${port}`, {
    clients: config.clients.map((c) => ({
      grant_types: ['authorization_code', 'refresh_token',
        ...(config.deviceFlow ? ['urn:ietf:params:oauth:grant-type:device_code'] : [])],
      response_types: ['code'],
      token_endpoint_auth_method: 'client_secret_basic',
      ...c,
    })),
    jwks: { keys: [{ ...rsa, use: 'sig', kid: 'rsa-1' }, { ...ec, use: 'sig', kid: 'ec-1' }] },
    ...(config.noPKCE ? { pkce: { required: () => false } } : {}),
    enabledJWA: { idTokenSigningAlgValues: ['RS256', 'PS256', 'ES256', 'HS256'] },
    features: {
      devInteractions: { enabled: true },
      revocation: { enabled: !config.noRevocation },
      deviceFlow: { enabled: !!config.deviceFlow },
    },
    claims: { openid: ['sub'], email: ['email', 'email_verified'], profile: ['name'] },
    async findAccount(ctx, id) {
      return { accountId: id, async claims() { return { sub: id, email: `${id}@example.test`, email_verified: true, name: id }; } };
    },
    ...(config.rotateRefreshToken === undefined ? {} : { rotateRefreshToken: config.rotateRefreshToken }),
    ttl: {
      IdToken: () => setting('ttl', config.idTokenTTL || 3600),
      AccessToken: () => setting('ttl', config.accessTokenTTL || 3600),
      RefreshToken: 3600, Grant: 3600, Session: 3600, Interaction: 600, AuthorizationCode: 60,
      DeviceCode: () => setting('device_ttl', 600),
    },
    cookies: { keys: [crypto.randomBytes(16).toString('hex')] },
    renderError(ctx, out) {
      ctx.type = 'text/plain';
      ctx.body = `provider error: ${out.error}: ${out.error_description}\n`;
    },
  });
  provider.on('server_error', (ctx, err) => console.error('provider server_error', err));
  // Per device code: when it was last polled, its interval now, the slow_downs still owed.
  const polls = new Map();
  const deviceGrant = 'urn:ietf:params:oauth:grant-type:device_code';
  const clientPaths = ['/token', '/token/revocation', '/device/auth'];
  const postOnly = new Set(config.clients.filter((c) => c.token_endpoint_auth_method === 'client_secret_post')
    .map((c) => c.client_id));
  const log = (line) => fs.appendFileSync(path.join(workdir, 'provider_requests'), `${line}\n`);
  provider.use(async (ctx, next) => {
    const clientRequest = ctx.method === 'POST' && clientPaths.includes(ctx.path);
    if (clientRequest && ctx.request.body === undefined) {
      const raw = await new Promise((resolve) => {
        let data = '';
        ctx.req.on('data', (chunk) => { data += chunk; });
        ctx.req.on('end', () => resolve(data));
      });
      ctx.request.body = Object.fromEntries(new URLSearchParams(raw));
    }
    const form = ctx.request.body || {};
    const basic = /^basic /i.test(ctx.headers.authorization ?? '');
    const auth = !clientRequest ? '' : ` auth=${basic ? 'basic' : form.client_secret !== undefined ? 'post' : 'none'}`;
    const sent = clientRequest && form.refresh_token !== undefined ? ` refresh_token=${form.refresh_token}` : '';
    if (basic && clientRequest) {
      // The client ID of the header, form-encoded as RFC 6749 has it.
      const user = Buffer.from(ctx.headers.authorization.slice(6), 'base64').toString('utf8').split(':')[0];
      if (postOnly.has(decodeURIComponent(user.replace(/\+/g, '%20')))) {
        ctx.status = 401;
        ctx.body = { error: 'invalid_client', error_description: 'this client authenticates with client_secret_post' };
        log(`${ctx.method} ${ctx.path} ${form.grant_type ?? ''} 401 invalid_client${auth}${sent}`);
        return;
      }
    }
    if (ctx.path === '/token' && form.grant_type === deviceGrant && polls.has(form.device_code)) {
      const p = polls.get(form.device_code);
      const now = Date.now();
      // A little slack for the clocks of two processes.
      const early = p.last !== null && now - p.last < p.interval * 1000 - 100;
      p.last = now;
      if (early || p.owed > 0) {
        if (early) log('POST /token device too early');
        else p.owed -= 1;
        p.interval += 5;
        ctx.status = 400;
        ctx.body = { error: 'slow_down', error_description: 'polling too quickly' };
        log(`POST /token ${deviceGrant} 400 slow_down${auth}`);
        return;
      }
    }
    if (ctx.method === 'POST' && ctx.path === '/token') {
      const delay = setting('token_delay_ms', 0);
      if (delay > 0) await new Promise((resolve) => setTimeout(resolve, delay));
    }
    await next();
    if (ctx.path === '/token' && ctx.status === 200 && ctx.body && typeof ctx.body === 'object'
        && ctx.oidc?.params?.grant_type === 'refresh_token' && fs.existsSync(path.join(workdir, 'no_refresh_id_token'))) {
      delete ctx.body.id_token;
    }
    if (ctx.path === '/device/auth' && ctx.status === 200 && ctx.body && ctx.body.device_code) {
      const interval = setting('device_interval', 1);
      ctx.body.interval = interval;
      ctx.body.expires_in = setting('device_expires_in', ctx.body.expires_in);
      polls.set(ctx.body.device_code, { last: Date.now(), interval, owed: setting('device_slow_downs', 0) });
    }
    if (config.noPKCE && ctx.path === '/.well-known/openid-configuration' && ctx.body) {
      delete ctx.body.code_challenge_methods_supported;
    }
    if (ctx.path === '/token' && ctx.status === 200 && ctx.body && typeof ctx.body === 'object') {
      const issued = ['id_token', 'access_token', 'refresh_token'].map((k) => ctx.body[k]).filter(Boolean);
      if (issued.length) fs.appendFileSync(path.join(workdir, 'issued_tokens'), issued.join('\n') + '\n');
    }
    const grant = ctx.oidc?.params?.grant_type ?? form.grant_type ?? '';
    const oauthError = ctx.status >= 400 && ctx.body && ctx.body.error ? ` ${ctx.body.error}` : '';
    const pkce = ctx.path === '/auth' ? ` pkce=${ctx.query.code_challenge_method ?? 'none'}` : '';
    log(`${ctx.method} ${ctx.path} ${grant} ${ctx.status}${pkce}${oauthError}${auth}${sent}`);
  });
  server.on('request', provider.callback());
  fs.writeFileSync(path.join(workdir, 'provider_port'), String(port));
});
setTimeout(() => process.exit(0), 300_000).unref();
