// A real OpenID provider for the login tests and the demo, on 127.0.0.1 over HTTPS.
//
// usage: node provider.mjs CERT KEY WORKDIR CONFIG.json
// CONFIG: {"clients": [{client_id, client_secret, redirect_uris, id_token_signed_response_alg}],
//          "idTokenTTL": seconds, "accessTokenTTL": seconds}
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
    pkce: { required: () => false },
    enabledJWA: { idTokenSigningAlgValues: ['RS256', 'PS256', 'ES256', 'HS256'] },
    features: { devInteractions: { enabled: true } },
    claims: { openid: ['sub'], email: ['email', 'email_verified'], profile: ['name'] },
    async findAccount(ctx, id) {
      return { accountId: id, async claims() { return { sub: id, email: `${id}@example.test`, email_verified: true, name: id }; } };
    },
    ttl: {
      IdToken: config.idTokenTTL || 3600,
      AccessToken: config.accessTokenTTL || 3600,
      RefreshToken: 3600, Grant: 3600, Session: 3600, Interaction: 600, AuthorizationCode: 60,
    },
    cookies: { keys: [crypto.randomBytes(16).toString('hex')] },
    renderError(ctx, out) {
      ctx.type = 'text/plain';
      ctx.body = `provider error: ${out.error}: ${out.error_description}\n`;
    },
  });
  provider.on('server_error', (ctx, err) => console.error('provider server_error', err));
  server.on('request', provider.callback());
  fs.writeFileSync(path.join(workdir, 'provider_port'), String(port));
});
setTimeout(() => process.exit(0), 300_000).unref();
