// Dates and times on the page are written in the page's language, through the one shared formatter:
// a date written with the browser's own locale reads in US form on a Chinese page.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { describe, expect, it } from 'vitest';
import { formatDateTime } from '../../src/i18n';

const pageRoot = join(__dirname, '../../src');
// The shared formatter itself.
const formatter = 'i18n/format.ts';

function sources(folder: string): string[] {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.tsx?$/.test(name) ? [path] : [];
  });
}

describe('dates on the page', () => {
  it('no view writes a date in the browser\'s own locale', () => {
    const browserLocale = /\.toLocale(?:Date|Time)?String\(\s*\)|Intl\.DateTimeFormat\(\s*(?:\)|undefined)/;
    const found = sources(pageRoot)
      .map((file) => relative(pageRoot, file))
      .filter((place) => place !== formatter)
      .filter((place) => browserLocale.test(readFileSync(join(pageRoot, place), 'utf8')));
    expect(found).toEqual([]);
  });

  it('the formatter writes each language\'s own form', () => {
    const instant = '2026-01-02T15:04:05Z';
    const forms = (['en', 'zh-CN', 'zh-TW'] as const).map((language) => formatDateTime(instant, language));
    expect(new Set(forms).size).toBe(3);
    expect(forms[1]).toMatch(/^2026\/1\/2/);
  });
});
