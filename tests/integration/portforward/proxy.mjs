// An HTTPS forward proxy (CONNECT only) that alone knows the test's host names, so a
// request that reaches its server at such a name must have gone through the proxy.
//
// usage: node proxy.mjs WORKDIR ROUTES_JSON
// ROUTES_JSON: {"name:port": LOCAL_PORT}; a CONNECT to anything else is answered 502.
// Appends each CONNECT target to WORKDIR/proxy.log; writes WORKDIR/proxy_port once
// listening on 127.0.0.1; ends on SIGTERM, when its parent goes away, or after 15 minutes.
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';

const [workdir, routesJSON] = process.argv.slice(2);
const routes = JSON.parse(routesJSON);

const server = http.createServer((req, res) => {
  res.writeHead(405, { 'Content-Type': 'text/plain' });
  res.end('this proxy only tunnels\n');
});
server.on('connect', (req, client, head) => {
  fs.appendFileSync(path.join(workdir, 'proxy.log'), req.url + '\n');
  client.on('error', () => client.destroy());
  const port = routes[req.url];
  if (port === undefined) {
    client.end('HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  const upstream = net.connect(port, '127.0.0.1', () => {
    client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
    if (head.length) upstream.write(head);
    upstream.pipe(client);
    client.pipe(upstream);
  });
  upstream.on('error', () => client.destroy());
  client.on('close', () => upstream.destroy());
});
server.listen(0, '127.0.0.1', () => {
  const file = path.join(workdir, 'proxy_port');
  fs.writeFileSync(file + '.tmp', String(server.address().port));
  fs.renameSync(file + '.tmp', file);
});

const parent = process.ppid;
setInterval(() => { if (process.ppid !== parent) process.exit(0); }, 500).unref();
process.on('SIGTERM', () => process.exit(0));
setTimeout(() => process.exit(0), 15 * 60_000).unref();
