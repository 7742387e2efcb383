// The login view and its browser-login dialog, shared by the dialog's two test files.
import { accountGolden, sentRequests } from './fake-host.mjs';
import { openPage, untilShown, waitForView } from './harness.mjs';

// The page opened on the login view (logged out first, logged in once a login completes).
export async function loginPage(browser, replies = {}) {
  const opened = await openPage(browser, {
    replies: { getSession: [accountGolden('session_logged_out'), accountGolden('session_account')], ...replies },
  });
  await waitForView(opened.page, 'login');
  return opened;
}

export async function openDialog(page) {
  await page.click('#login-browser');
  await untilShown(page, '#browser-auth-modal');
}

export const text = (page, selector) => page.$eval(selector, (e) => e.textContent);
export const hidden = (page, selector) => page.$eval(selector, (e) => e.hidden);
export const count = async (page, type) => (await sentRequests(page, type)).length;
