import { describe, expect, it } from 'vitest';
import { officialRestoreToast, sortBackups } from '../../src/views/backups/useBackups';
import { makeTranslator } from '../../src/i18n';

const backup = (id: string, clientId: string, createdAt: string) => ({ id, clientId, createdAt, fileCount: 1 });

describe('backups list order and filter', () => {
  const list = [
    backup('a', 'claude-desktop', '2026-01-01T00:00:00Z'),
    backup('c', 'purify', '2026-01-02T00:00:00Z'),
    backup('b', 'codex-desktop', '2026-01-02T00:00:00Z'),
    backup('d', 'codex-desktop', ''),
  ];
  it.each([
    ['all, newest first, equal times by the greater id', 'all', ['c', 'b', 'a', 'd']],
    ['one client only', 'codex-desktop', ['b', 'd']],
    ['a client without backups', 'claude', []],
  ])('%s', (_name, filter, ids) => {
    expect(sortBackups(list, filter).map((item) => item.id)).toEqual(ids);
  });
});

describe('official sign-in restore outcome', () => {
  const t = makeTranslator('en');
  it.each([
    ['a restored backup', { restored: ['codex-desktop'], cleaned: [], kept: [], warnings: [] }, 'success', 'Official login restored.'],
    ['a removed configuration', { restored: [], cleaned: ['codex-desktop'], kept: [], warnings: [] }, 'success', 'Configuration backup restored.'],
    [
      'a client that failed is a warning with its text',
      { restored: ['claude-desktop'], cleaned: [], kept: [], warnings: ['', 'codex-desktop: config.toml is not readable'] },
      'warning',
      'could not be restored everywhere: codex-desktop: config.toml is not readable',
    ],
  ])('%s', (_name, reply, kind, text) => {
    const toast = officialRestoreToast(reply, t);
    expect(toast.kind).toBe(kind);
    expect(toast.message).toContain(text);
  });
});
