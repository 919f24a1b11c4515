// The real page against the real program, headless: the page bridge end to end.
import type { Browser, Page, Response } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium } from './support/browser';
import { startProgram, type RunningProgram } from './support/program';
import { cannotRunHere } from './support/skips';

let program: RunningProgram | null = null;
let skipped = '';
let browser: Browser;

beforeAll(async () => {
  const started = await startProgram(process.env.VARNEL_BINARY);
  if ('skipped' in started) {
    skipped = started.skipped;
    return;
  }
  program = started.program;
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await program?.stop();
});

const isInvoke = (command: string) => (response: Response) =>
  response.request().method() === 'POST' && new URL(response.url()).pathname === `/ipc/invoke/${command}`;

// `awaited`: a further answer to wait for, listened for before the page loads, since the page may
// receive it before loading ends.
async function openProgramPage(
  awaited?: (response: Response) => boolean,
): Promise<{ page: Page; endpoints: Response; problems: string[]; answer: Response | null }> {
  const context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  const page = await context.newPage();
  // Script errors and refusals by the content security policy the program sends with the page.
  const problems: string[] = [];
  page.on('pageerror', (error) => problems.push(error.message));
  page.on('console', (message) => {
    if (message.type() === 'error' && /Content Security Policy/i.test(message.text())) problems.push(message.text());
  });
  const endpoints = page.waitForResponse(isInvoke('get_endpoints'), { timeout: 15_000 });
  const answer = awaited ? page.waitForResponse(awaited, { timeout: 15_000 }) : Promise.resolve(null);
  await page.goto(program!.url);
  return { page, endpoints: await endpoints, problems, answer: await answer };
}

describe('the page inside the program', () => {
  it('loads the endpoints from the back end and keeps the token out of the address', async (context) => {
    if (!program) return cannotRunHere(context, skipped);
    const { page, endpoints, problems } = await openProgramPage();
    expect(endpoints.status()).toBe(200);
    const record = (await endpoints.json()) as { api_base?: unknown; hosts?: string[] };
    expect(typeof record.api_base).toBe('string');
    expect(Array.isArray(record.hosts)).toBe(true);

    await page.locator('.vp-login-card, .vp-sidebar').first().waitFor({ timeout: 15_000 });
    expect(await page.evaluate(() => window.location.hash)).not.toContain('token');
    const stored = await page.evaluate(() => JSON.parse(window.localStorage.getItem('glenvar-endpoints') ?? 'null'));
    expect(stored.hosts.slice(0, record.hosts!.length)).toEqual(record.hosts);
    // A browser tab of the headless program has no window to minimise, maximise or close.
    expect(await page.locator('.vp-window-buttons').count()).toBe(0);
    expect(problems).toEqual([]);
    await page.context().close();
  });

  it('opens the event stream and survives a reload with the kept token', async (context) => {
    if (!program) return cannotRunHere(context, skipped);
    const { page, answer: events } = await openProgramPage((response) => new URL(response.url()).pathname === '/ipc/events');
    expect(events?.status()).toBe(200);
    expect(events?.headers()['content-type']).toContain('text/event-stream');

    const again = page.waitForResponse(isInvoke('get_endpoints'), { timeout: 15_000 });
    await page.reload();
    expect((await again).status()).toBe(200);
    await page.context().close();
  });

  // What the page's bridge reads from an answer: the status, the JSON value of the body (a refusal
  // is the rejected value itself) and the number of the last event frame sent before it.
  it('answers in the form the page reads', async (context) => {
    if (!program) return cannotRunHere(context, skipped);
    const { page } = await openProgramPage();
    const cases: [string, string, number, string][] = [
      ['get_endpoints', '{}', 200, 'object'],
      ['no_such_command', '{}', 400, 'string'],
      ['set_tray_language', '{}', 400, 'string'],
      ['copy_api_key', '{"id":1}', 400, 'record with a message'],
    ];
    const answers = await page.evaluate(async (calls) => {
      const token = window.sessionStorage.getItem('varnel-ipc-token') ?? '';
      const results: [number, string, string | null][] = [];
      for (const [command, body] of calls) {
        const response = await fetch(`/ipc/invoke/${command}`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'X-Varnel-Token': token },
          body,
        });
        const value: unknown = JSON.parse(await response.text());
        const kind =
          typeof value === 'string'
            ? 'string'
            : value && typeof value === 'object' && typeof (value as { message?: unknown }).message === 'string'
              ? 'record with a message'
              : typeof value;
        results.push([response.status, kind, response.headers.get('X-Varnel-Event-Seq')]);
      }
      return results;
    }, cases);
    answers.forEach(([status, kind, sequence], index) => {
      expect([cases[index][0], status, kind]).toEqual([cases[index][0], cases[index][2], cases[index][3]]);
      expect(sequence).toMatch(/^\d+$/);
    });
    await page.context().close();
  });

  it('is refused by the program without the token', async (context) => {
    if (!program) return cannotRunHere(context, skipped);
    const { page } = await openProgramPage();
    const status = await page.evaluate(async () => {
      const response = await fetch('/ipc/invoke/get_endpoints', { method: 'POST', body: '{}', headers: { 'Content-Type': 'application/json' } });
      return response.status;
    });
    expect(status).toBe(403);
    await page.context().close();
  });
});
