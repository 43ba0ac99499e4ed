// A real OpenID provider for the login tests and the demo, on 127.0.0.1 over HTTPS.
//
// usage: node provider.mjs CERT KEY WORKDIR CONFIG.json
// CONFIG: {"clients": [{client_id, client_secret, redirect_uris, id_token_signed_response_alg}],
//          "idTokenTTL": seconds, "accessTokenTTL": seconds, "rotateRefreshToken": bool,
//          "noPKCE": bool, "noRevocation": bool}
// With rotateRefreshToken every refresh token works once, and a second use revokes the
// grant, as providers that rotate them do. PKCE (S256) is required of every client, the
// library's default; with noPKCE the discovery document lists no PKCE method and codes
// are issued without it, as older providers do. Refresh tokens can be revoked at
// /token/revocation, which discovery names, unless noRevocation. Read on every request, when present:
//   WORKDIR/ttl             the lifetime in seconds of the ID and access tokens it issues;
//   WORKDIR/token_delay_ms  how long the token endpoint waits before it answers.
// Appends "METHOD PATH grant_type STATUS" to WORKDIR/provider_requests for every
// request, and for authorization requests "pkce=METHOD" (or "pkce=none"); appends every
// token its token endpoint hands out to WORKDIR/issued_tokens, one a line.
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
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
      token_endpoint_auth_method: 'client_secret_basic',
      ...c,
    })),
    jwks: { keys: [{ ...rsa, use: 'sig', kid: 'rsa-1' }, { ...ec, use: 'sig', kid: 'ec-1' }] },
    ...(config.noPKCE ? { pkce: { required: () => false } } : {}),
    enabledJWA: { idTokenSigningAlgValues: ['RS256', 'PS256', 'ES256', 'HS256'] },
    features: { devInteractions: { enabled: true }, revocation: { enabled: !config.noRevocation } },
    claims: { openid: ['sub'], email: ['email', 'email_verified'], profile: ['name'] },
    async findAccount(ctx, id) {
      return { accountId: id, async claims() { return { sub: id, email: `${id}@example.test`, email_verified: true, name: id }; } };
    },
    ...(config.rotateRefreshToken === undefined ? {} : { rotateRefreshToken: config.rotateRefreshToken }),
    ttl: {
      IdToken: () => setting('ttl', config.idTokenTTL || 3600),
      AccessToken: () => setting('ttl', config.accessTokenTTL || 3600),
      RefreshToken: 3600, Grant: 3600, Session: 3600, Interaction: 600, AuthorizationCode: 60,
    },
    cookies: { keys: [crypto.randomBytes(16).toString('hex')] },
    renderError(ctx, out) {
      ctx.type = 'text/plain';
      ctx.body = `provider error: ${out.error}: ${out.error_description}\n`;
    },
  });
  provider.on('server_error', (ctx, err) => console.error('provider server_error', err));
  provider.use(async (ctx, next) => {
    if (ctx.method === 'POST' && ctx.path === '/token') {
      const delay = setting('token_delay_ms', 0);
      if (delay > 0) await new Promise((resolve) => setTimeout(resolve, delay));
    }
    await next();
    if (config.noPKCE && ctx.path === '/.well-known/openid-configuration' && ctx.body) {
      delete ctx.body.code_challenge_methods_supported;
    }
    if (ctx.path === '/token' && ctx.status === 200 && ctx.body && typeof ctx.body === 'object') {
      const issued = ['id_token', 'access_token', 'refresh_token'].map((k) => ctx.body[k]).filter(Boolean);
      if (issued.length) fs.appendFileSync(path.join(workdir, 'issued_tokens'), issued.join('\n') + '\n');
    }
    const grant = ctx.oidc?.params?.grant_type ?? '';
    const pkce = ctx.path === '/auth' ? ` pkce=${ctx.query.code_challenge_method ?? 'none'}` : '';
    fs.appendFileSync(path.join(workdir, 'provider_requests'), `${ctx.method} ${ctx.path} ${grant} ${ctx.status}${pkce}\n`);
  });
  server.on('request', provider.callback());
  fs.writeFileSync(path.join(workdir, 'provider_port'), String(port));
});
setTimeout(() => process.exit(0), 300_000).unref();
