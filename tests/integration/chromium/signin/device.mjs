// The device authorization grant at the test OpenID provider (tests/integration/oidc_login/
// provider.mjs), as a person on another device does it: the user code typed into the
// provider's code page, the code confirmed, then its login and consent forms, up to the
// provider's own page that says the sign-in succeeded.
// Options: code=USER_CODE (required), login=NAME (default alice).
const MAX_FORMS = 4;
const DONE = 'Sign-in Success';

const submitted = (page, click) => Promise.all([page.waitForNavigation({ waitUntil: 'load' }), click]);
const text = (page) => page.evaluate(() => document.body?.innerText ?? '').catch(() => '');

export default async function signIn(page, { options, log, shortURL }) {
  if (!options.code) throw new Error('no code= option: the user code to enter');
  const field = await page.$('input[name=user_code]');
  if (!field) throw new Error(`no code field on ${shortURL(page.url())}`);
  await field.type(options.code);
  log(`entered the code on ${shortURL(page.url())}`);
  await submitted(page, page.click('button[type=submit][form="op.deviceInputForm"]'));
  const confirm = await page.$('button[autofocus][form="op.deviceConfirmForm"]');
  if (!confirm) throw new Error(`the code was not taken: ${(await text(page)).trim().slice(0, 200)}`);
  log('confirming the code');
  await submitted(page, confirm.click());
  const login = options.login || 'alice';
  for (let i = 0; i < MAX_FORMS; i++) {
    if ((await text(page)).includes(DONE)) return;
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
    await submitted(page, submit.click());
  }
  if (!(await text(page)).includes(DONE)) throw new Error(`no "${DONE}" after ${MAX_FORMS} forms`);
}
