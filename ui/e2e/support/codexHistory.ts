// What the Codex history journeys share: a Codex home laid out as Codex writes one, the history
// page opened on it, and the pictures and toasts the journeys look at.
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterEach, expect } from 'vitest';
import type { DesktopFixture } from './desktopFixture';
import type { JourneySession } from './journeyHooks';
import { openRoute, openSmallPage, signInProgram, type PageLanguage } from './journeyPage';
import { resultsFolder } from './paths';
import { makeProcessStandIn, removeProcessStandIn, type ProcessStandIn } from './processStandIn';
import { sqlite, write } from './localFiles';

export const rolloutOf = (id: string) => `sessions/2025/09/30/rollout-${id}.jsonl`;

export interface CodexConversations {
  ids: string[];
  hasUserEvent: 0 | 1;
  /** The `threads` table with the archived column of newer Codex versions, in write-ahead-log mode. */
  archivedColumn?: boolean;
}

/**
 * A Codex home whose conversations were made under "openai" while config.toml now names
 * "morvale"; answers each session file's text by its path in the home.
 */
export function layOutCodexHome(home: string, { ids, hasUserEvent, archivedColumn = false }: CodexConversations): Record<string, string> {
  write(
    join(home, 'config.toml'),
    'model = "gpt-5"\nmodel_provider = "morvale"\n\n[model_providers.morvale]\nname = "Morvale"\nbase_url = "https://relay.example/v1"\n',
  );
  const files: Record<string, string> = {};
  for (const id of ids) {
    const meta = { timestamp: '2025-09-30T08:12:44.101Z', type: 'session_meta', payload: { id, cwd: '/home/user/projects/app', model_provider: 'openai' } };
    const line = { timestamp: '2025-09-30T08:13:00.000Z', type: 'response_item', payload: { type: 'message', role: 'assistant', content: [{ type: 'output_text', text: `answer of ${id}` }] } };
    files[rolloutOf(id)] = `${JSON.stringify(meta)}\n${JSON.stringify(line)}\n`;
    write(join(home, rolloutOf(id)), files[rolloutOf(id)]);
  }
  const archived = archivedColumn ? ', 0' : '';
  const rows = ids
    .map((id) => `INSERT INTO threads VALUES ('${id}', '${rolloutOf(id)}', 1727683964, 1727684000, 'cli', 'openai', '/home/user/projects/app', 'Fix the build', ${hasUserEvent}${archived});`)
    .join('\n');
  sqlite(
    join(home, 'state_5.sqlite'),
    `${archivedColumn ? 'PRAGMA journal_mode=WAL;\n' : ''}CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT, created_at INTEGER, updated_at INTEGER, source TEXT, model_provider TEXT, cwd TEXT, title TEXT, has_user_event INTEGER${archivedColumn ? ', archived INTEGER NOT NULL DEFAULT 0' : ''});\n${rows}\n`,
  );
  return files;
}

/** Signs the program in and opens its Codex history page at the smallest window, once a sync can be asked for. */
export async function openCodexHistoryPage(session: JourneySession, f: DesktopFixture, language: PageLanguage): Promise<Page> {
  await signInProgram(f);
  const { page } = await openSmallPage(session, f, language);
  await openRoute(page, 'codex');
  await expect.poll(() => page.getByTestId('history-sync').isEnabled(), { timeout: 15_000 }).toBe(true);
  return page;
}

/** Makes the journey's stand-in for a desktop program (processStandIn) and removes it after the journey. */
export function processStandInPerJourney(): (processName: string) => ProcessStandIn {
  let standIn: ProcessStandIn | null = null;
  afterEach(() => {
    removeProcessStandIn(standIn);
    standIn = null;
  });
  return (processName) => (standIn = makeProcessStandIn(processName));
}

export async function shoot(page: Page, name: string): Promise<void> {
  // Dialogs and toasts fade in; the picture is taken once they are shown whole.
  await page.waitForTimeout(400);
  await page.screenshot({ path: join(resultsFolder, `${name}.png`) });
}

export const toasts = (page: Page) => page.locator('.vp-toast').allInnerTexts();
