// Sign-in at the centralized login service: its page carries a form that an inline script
// of its own submits to our loopback server (http://ADDRESS:PORT/create_kubeconfig), so the
// browser ends on our success page with nothing done here.
// Options: click=SELECTOR, a button the page wants pressed before it submits.
export default async function signIn(page, { options, log }) {
  if (!options.click) return;
  const button = await page.waitForSelector(options.click, { visible: true });
  log(`pressing ${options.click}`);
  await button.click();
}
