// The home tab against the host's golden home replies (tests/golden/home/): the feed, its
// empty and failed forms, hostile server texts, the number and time formats and the markdown.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { RECORDS, goldenRecord, sentRequests } from './support/fake-host.mjs';
import { openPage, screenshotDir, startBrowser, until, untilShown, waitForView } from './support/harness.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });

// A home reply envelope as the host's test recorded it.
function homeGolden(name) {
  const text = goldenRecord('home/' + name + '.json');
  return { envelope: text, envelopeId: JSON.parse(text).payload.requestId };
}

async function homeTab(replies) {
  const opened = await openPage(browser, { replies: { getSession: { payload: RECORDS.sessionAccount() }, ...replies } });
  await waitForView(opened.page, 'shell');
  await until(opened.page, () => ['home-updates-body', 'home-news-body', 'home-videos-body']
    .every((id) => { const e = document.getElementById(id); return e && !/Loading/.test(e.textContent); }));
  return opened;
}

const texts = (page, selector) => page.$$eval(selector, (list) => list.map((e) => e.textContent));
const FEED = { getHomeUpdates: homeGolden('updates'), getHomeNews: homeGolden('news'), getHomeVideos: homeGolden('videos') };

describe('home feed', () => {
  test('update tiles and the columns below fit at the smallest window and at 150 % text on it: badges inside, words whole', async () => {
    const { page, errors } = await homeTab(FEED);
    // 800 by 600 is the window's smallest size; at 150 % the page lays out in 533 by 400.
    for (const size of [{ width: 1372, height: 915 }, { width: 800, height: 600 }, { width: 533, height: 400 }]) {
      await page.setViewportSize(size);
      const seen = await page.evaluate(() => {
        const within = (inner, outer) => {
          const a = inner.getBoundingClientRect();
          const b = outer.getBoundingClientRect();
          return a.left >= b.left - 0.5 && a.right <= b.right + 0.5 && a.width > 0;
        };
        const card = document.getElementById('home-updates');
        const main = document.getElementById('app-main');
        const tiles = [...card.querySelectorAll('.home-update')];
        // A word drawn on one line gives one box; one cut inside gives two.
        const wordBoxes = (word) => {
          const walker = document.createTreeWalker(main, NodeFilter.SHOW_TEXT);
          for (let node = walker.nextNode(); node; node = walker.nextNode()) {
            const at = node.data.indexOf(word);
            if (at < 0) continue;
            const range = document.createRange();
            range.setStart(node, at);
            range.setEnd(node, at + word.length);
            return range.getClientRects().length;
          }
          return 0;
        };
        return {
          tilesInCard: tiles.every((t) => within(t, card.querySelector('.home-updates-row')) && within(t, card)),
          badgesInTiles: tiles.every((t) => within(t.querySelector('.home-badge'), t)),
          titlesInTiles: tiles.every((t) => within(t.querySelector('.home-update-title'), t)),
          cardsInMain: [...main.querySelectorAll('.home-row .card')].every((c) => within(c, main)),
          noSideScroll: card.scrollWidth <= card.clientWidth && main.scrollWidth <= main.clientWidth,
          words: ['Profiles', 'crash', 'release', 'network', 'latency', 'roundup'].map(wordBoxes),
        };
      });
      assert.deepEqual(seen, { tilesInCard: true, badgesInTiles: true, titlesInTiles: true, cardsInMain: true, noSideScroll: true,
        words: [1, 1, 1, 1, 1, 1] }, 'at ' + size.width);
    }
    await page.evaluate(() => document.getElementById('home-updates').scrollIntoView());
    await page.screenshot({ path: join(screenshotDir(), 'home-updates-narrow.png') });
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('release notes, videos and news from one feed; links open in the browser', async () => {
    const { page, errors } = await homeTab(FEED);
    assert.equal(await page.$eval('.page-title', (e) => e.textContent), 'Welcome back, Ada');
    assert.deepEqual(await texts(page, '.home-update-title'), ['2026.714 release', '2026.714.3']);
    assert.deepEqual(await texts(page, '.home-badge'), ['Major', 'Minor']);
    assert.equal(await page.$('.home-updates-row--single'), null);
    assert.deepEqual(await texts(page, '.home-news-title'), ['Driver update brings lower latency', 'Benchmark roundup']);
    assert.equal((await texts(page, '.home-news-meta'))[0].split(' \u00b7 ')[0], 'Example News');
    assert.deepEqual(await texts(page, '.home-video-title'), ['Tuning your network', 'BIOS basics']);
    assert.deepEqual(await texts(page, '.home-video-eyebrow'), ['Latest']);
    assert.deepEqual((await texts(page, '.home-video-meta')).map((t) => t.split(' \u00b7 ')[0]), ['1.5K views', '48K views']);
    assert.equal(await page.$eval('#home-updates-changelog', (e) => e.title), 'Open the full changelog on tarvovexil.invalid');
    await page.screenshot({ path: join(screenshotDir(), 'home-tab.png') });

    await page.click('.home-news-link');
    await page.click('#home-guide');
    await page.click('#home-updates-changelog');
    await page.click('.home-video');
    const opened = (await sentRequests(page, 'openExternal')).map((r) => r.payload.url);
    assert.deepEqual(opened, ['https://news.tarvovexil.invalid/a', 'https://tarvovexil.invalid/guide',
      'https://tarvovexil.invalid/updates', 'https://video.tarvovexil.invalid/watch?v=abc']);

    // A tile opens the whole note, rendered; the expand button lists the feed in a dialog.
    await page.click('.home-update[data-index="0"]');
    await untilShown(page, '.modal .md-h2');
    assert.equal(await page.$eval('.modal .md-h2', (e) => e.textContent), "What's new");
    await page.click('.modal .btn-primary');
    await page.click('.home-card-expand[data-feed="news"]');
    await untilShown(page, '.modal--feed .home-news-list--modal');
    assert.equal(await page.$$eval('.modal--feed .home-news-link', (l) => l.length), 2);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('no feed: the empty texts with the host\u2019s reason; rejected calls: the failure texts', async () => {
    const { page } = await homeTab({ getHomeUpdates: homeGolden('updates_failed'), getHomeNews: homeGolden('news_failed'),
      getHomeVideos: homeGolden('videos_failed') });
    const body = (id) => page.$eval('#' + id, (e) => e.innerText.trim());
    assert.equal(await body('home-updates-body'), 'No updates posted yet.\nAPI error: Feed is down.');
    assert.equal(await body('home-news-body'), 'No news right now.\nAPI error: Feed is down.');
    assert.equal(await body('home-videos-body'), 'Couldn\u2019t load videos.\nAPI error: Feed is down.');
    assert.equal(await page.$eval('.home-card-expand[data-feed="news"]', (e) => e.hidden), true);
    await page.close();

    const rejected = await homeTab({ getHomeUpdates: { error: 'x' }, getHomeNews: { error: 'x' }, getHomeVideos: { error: 'x' } });
    const text = (id) => rejected.page.$eval('#' + id, (e) => e.textContent);
    assert.deepEqual([await text('home-updates-body'), await text('home-news-body'), await text('home-videos-body')],
      ['Couldn\u2019t load updates.', 'Couldn\u2019t load news.', 'Couldn\u2019t load videos.']);
    await rejected.page.close();
  });

  test('hostile server texts stay text, and addresses stay in their attributes', async () => {
    const { page, errors } = await homeTab({ getHomeUpdates: homeGolden('updates_hostile'), getHomeNews: homeGolden('news_hostile'),
      getHomeVideos: homeGolden('videos_hostile') });
    const evil = '<img src=x onerror="alert(1)"> & \'q\' </script>';
    assert.equal(await page.$$eval('#app-main [onerror], #app-main script, #app-main b', (l) => l.length), 0);
    assert.equal(await page.$('.home-updates-row--single') !== null, true);
    assert.equal(await page.$eval('.home-update-title', (e) => e.textContent), 'Bold ' + evil);
    assert.equal(await page.$eval('.home-update-title strong', (e) => e.textContent), 'Bold');
    // Links to other schemes or other hosts' relative forms keep only their text.
    assert.equal(await page.$$eval('.home-update-preview a', (l) => l.length), 0);
    assert.match(await page.$eval('.home-update-preview', (e) => e.textContent), /^\[x\]\(javascript:alert\(1\)\) y </);
    assert.equal(await page.$eval('.home-news-title', (e) => e.textContent), evil);
    assert.equal(await page.$eval('.home-news-link', (e) => e.dataset.url), 'javascript:alert(1)');
    assert.equal(await page.$eval('.home-news-thumb', (e) => e.getAttribute('src')), 'x" onerror="alert(1)');
    assert.equal(await page.$eval('.home-video', (e) => e.dataset.url), 'https://v.example/"><b>x</b>');
    assert.equal((await texts(page, '.home-video-meta'))[0].split(' \u00b7 ')[0], '1M views');
    await page.click('.home-news-link');  // not https: nothing opens
    assert.deepEqual(await sentRequests(page, 'openExternal'), []);
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('formats and markdown', () => {
  test('view counts, truncation and relative times', async () => {
    const { page } = await homeTab(FEED);
    const views = await page.evaluate(() => [999, 1000, 1500, 9999, 9950, 12000, 999499, 999999, 1e6, 2e6, 15.5e6, 999999999,
      1e9, 1.25e10, 0, -5, undefined, null, '1500', NaN].map((n) => window.__vexilTest.formatViewCount(n)));
    assert.deepEqual(views, ['999', '1K', '1.5K', '10K', '10K', '12K', '999K', '1M', '1M', '2M', '16M', '1B',
      '1B', '13B', '', '', '', '', '', '']);
    const cut = await page.evaluate(() => window.__vexilTest.truncate('a'.repeat(318) + '  b', 320));
    assert.equal(cut, 'a'.repeat(318) + '\u2026');
    assert.equal(await page.evaluate(() => window.__vexilTest.truncate('x'.repeat(320), 320)), 'x'.repeat(320));
    const ages = await page.evaluate(() => [0, 59, 60, 3599, 3600, 86399, 86400, 6 * 86400 + 1, 'future', 'bad', null]
      .map((s) => window.__vexilTest.formatRelativeTime(
        s === 'future' ? new Date(Date.now() + 60000).toISOString() : typeof s === 'number' ? new Date(Date.now() - s * 1000).toISOString() : s)));
    assert.deepEqual(ages, ['just now', 'just now', '1m ago', '59m ago', '1h ago', '23h ago', '1d ago', '6d ago', 'just now', '', '']);
    await page.close();
  });

  test('without a name the greeting stands alone; a hidden expand button is really hidden', async () => {
    const opened = await openPage(browser, { replies: { getSession: { payload: RECORDS.sessionAnonymous() },
      getHomeUpdates: homeGolden('updates_failed'), getHomeNews: homeGolden('news_failed'), getHomeVideos: homeGolden('videos_failed') } });
    const { page } = opened;
    await waitForView(page, 'shell');
    await until(page, () => !/Loading/.test(document.getElementById('home-news-body').textContent));
    assert.equal(await page.textContent('.page-title'), 'Welcome back');
    const expand = await page.$$eval('.home-card-expand', (els) => els.map((e) => [e.hidden, getComputedStyle(e).display]));
    assert.ok(expand.length > 0);
    assert.deepEqual(expand.filter(([hidden]) => hidden).map(([, display]) => display), expand.filter(([hidden]) => hidden).map(() => 'none'));
    assert.ok(expand.some(([hidden]) => hidden), 'an empty feed hides its expand button');
    await page.close();
  });

  test('the markdown renderer', async () => {
    const { page } = await homeTab(FEED);
    const cases = [
      ['', ''],
      ['***a*** **b** *c* __d__ ~~e~~ `f` ||g||', '<strong><em>a</em></strong> <strong>b</strong> <em>c</em> <u>d</u> <s>e</s> <code>f</code> g'],
      ['[docs](/x) [ext](https://e.example/p?a=1&b=2) [plain](http://e.example) [proto](//e.example) [js](javascript:x)',
        '<a href="https://tarvovexil.invalid/x" data-external="https://tarvovexil.invalid/x">docs</a> ' +
        '<a href="https://e.example/p?a=1&amp;b=2" data-external="https://e.example/p?a=1&amp;b=2">ext</a> plain proto [js](javascript:x)'],
      ['# One\n## Two\n### Three\ntext', '<span class="md-h1">One</span><span class="md-h2">Two</span><span class="md-h3">Three</span>text'],
      ['> a\r\n> b\r>\nafter', '<span class="md-quote">a</span><span class="md-quote">b</span><span class="md-quote"></span><br>after'],
      ['<script>alert(1)</script> "q" \'a\'', '&lt;script&gt;alert(1)&lt;/script&gt; &quot;q&quot; &#39;a&#39;'],
      ['[x](https://e.example/"onmouseover="y)', '<a href="https://e.example/&quot;onmouseover=&quot;y" data-external="https://e.example/&quot;onmouseover=&quot;y">x</a>'],
      ['[x](https://e.example/*b*)', '[x](https://e.example/<em>b</em>)'],
      // List items become a list, never a literal "- "; emphasis at a line start is not an item.
      ['## New\n- **one**\n* two\nafter\n*three*', '<span class="md-h2">New</span><ul class="md-list"><li><strong>one</strong></li>' +
        '<li>two</li></ul>after<br><em>three</em>'],
      ['before\n - a', 'before<ul class="md-list"><li>a</li></ul>'],
    ];
    const got = await page.evaluate((list) => list.map(([input]) => window.__vexilTest.renderDiscordMarkdown(input)), cases);
    assert.deepEqual(got, cases.map(([, out]) => out));
    await page.close();
  });
});
