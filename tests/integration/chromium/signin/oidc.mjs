// Sign-in at the test OpenID provider (tests/integration/oidc_login/provider.mjs): its
// login form takes any login name and password, then its consent form asks to continue.
// Both are filled in and submitted in the page itself, by typing and clicking.
// Options: login=NAME (default alice), the account the provider signs in.
const MAX_FORMS = 4;

export default async function signIn(page, { options, log, isLoopbackHTTP, shortURL }) {
  const login = options.login || 'alice';
  for (let i = 0; i < MAX_FORMS; i++) {
    if (isLoopbackHTTP(page.url())) return;
    const submit = await page.$('form [type=submit]');
    if (!submit) throw new Error(`no form to submit on ${shortURL(page.url())}`);
    const loginField = await page.$('form input[name=login]');
    if (loginField) {
      await loginField.type(login);
      await page.type('form input[name=password]', 'any password');
      log(`signing in as ${login}`);
    } else {
      log(`confirming on ${shortURL(page.url())}`);
    }
    // The last form's answer redirects to the loopback server, whose page ends the wait.
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), submit.click()]);
  }
  if (!isLoopbackHTTP(page.url())) throw new Error(`still at the provider after ${MAX_FORMS} forms`);
}
