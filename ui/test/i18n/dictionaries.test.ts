// Every key the code passes to the translator exists in all three languages, and every
// placeholder of a shown text is filled at the place that shows it.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { navItems } from '../../src/app/routes';
import { featureTexts, uiDictionaries } from '../../src/i18n/dictionaries';
import { supportedLanguages } from '../../src/i18n/languages';
import { placeholdersOf } from '../../src/i18n/translate';

const sourceRoot = join(__dirname, '../../src');

function sourceFiles(folder: string): string[] {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) return name === 'dictionaries' ? [] : sourceFiles(path);
    return /\.(ts|tsx)$/.test(name) ? [path] : [];
  });
}

interface Use {
  file: string;
  key: string;
  params: string[] | null;
}

// Reads `t('key')` and `t('key', { a, b: value })` calls; dynamic keys are checked separately.
function translatorUses(file: string): Use[] {
  const text = readFileSync(file, 'utf8');
  const uses: Use[] = [];
  const call = /(?<![\w.$])t\(\s*(['"])([A-Za-z0-9_]+)\1\s*(,)?/g;
  for (let match = call.exec(text); match; match = call.exec(text)) {
    let params: string[] | null = null;
    if (match[3]) {
      let i = call.lastIndex;
      while (/\s/.test(text[i])) i++;
      if (text[i] === '{') {
        let depth = 0;
        let current = '';
        const parts: string[] = [];
        for (; i < text.length; i++) {
          const ch = text[i];
          if ('{([' .includes(ch)) depth++;
          if ('})]'.includes(ch)) depth--;
          if (depth === 0) break;
          if (depth === 1 && ch === ',') {
            parts.push(current);
            current = '';
          } else if (!(depth === 1 && ch === '{')) current += ch;
        }
        parts.push(current);
        params = parts.map((part) => part.split(':')[0].trim().replace(/^['"]|['"]$/g, '')).filter(Boolean);
      } else params = ['*'];
    }
    uses.push({ file: file.slice(sourceRoot.length + 1), key: match[2], params });
  }
  return uses;
}

const uses = sourceFiles(sourceRoot).flatMap(translatorUses);

function textOf(language: (typeof supportedLanguages)[number], key: string): string | undefined {
  return (uiDictionaries[language] as Record<string, string>)[key];
}

describe('dictionaries', () => {
  it('the scan finds the shell texts', () => {
    expect(uses.map((use) => use.key)).toEqual(expect.arrayContaining(['brandTitle', 'loading', 'refreshBalance']));
  });

  it.each(supportedLanguages)('%s holds every key the code uses', (language) => {
    const missing = uses.filter((use) => textOf(language, use.key) === undefined).map((use) => `${use.file}: ${use.key}`);
    expect(missing).toEqual([]);
  });

  it.each(supportedLanguages)('%s: every placeholder of a shown text is filled where it is shown', (language) => {
    const unfilled = uses.flatMap((use) => {
      if (use.params?.includes('*')) return [];
      const needed = placeholdersOf(textOf(language, use.key) ?? '');
      return needed.filter((name) => !use.params?.includes(name)).map((name) => `${use.file}: ${use.key} needs {{${name}}}`);
    });
    expect(unfilled).toEqual([]);
  });

  it('the sidebar labels need no parameters', () => {
    for (const language of supportedLanguages) {
      for (const item of navItems) expect(placeholdersOf(textOf(language, item.label) ?? 'missing')).toEqual([]);
    }
  });

  it('the three languages hold the same keys with the same placeholders and no empty text', () => {
    const problems: string[] = [];
    for (const [name, texts] of Object.entries(featureTexts)) {
      const english = texts.en;
      for (const language of supportedLanguages) {
        const dictionary = texts[language];
        expect(Object.keys(dictionary).sort()).toEqual(Object.keys(english).sort());
        for (const [key, text] of Object.entries(dictionary)) {
          if (text.trim() === '') problems.push(`${name}/${language}/${key}: empty`);
          const expected = [...new Set(placeholdersOf(english[key]))].sort();
          const actual = [...new Set(placeholdersOf(text))].sort();
          if (expected.join() !== actual.join()) problems.push(`${name}/${language}/${key}: ${actual} vs ${expected}`);
        }
      }
    }
    expect(problems).toEqual([]);
  });

  it('every key belongs to one feature only', () => {
    const owners = new Map<string, string[]>();
    for (const [name, texts] of Object.entries(featureTexts)) {
      for (const key of Object.keys(texts.en)) owners.set(key, [...(owners.get(key) ?? []), name]);
    }
    expect([...owners].filter(([, names]) => names.length > 1)).toEqual([]);
  });
});
