// Chinese pages write the punctuation that follows or precedes Chinese text full-width: "备份：",
// never "备份:". Held for every text of the Chinese dictionaries, the back end's messages included.
import { describe, expect, it } from 'vitest';
import { featureTexts } from '../../src/i18n/dictionaries';
import { localizeMessage } from '../../src/i18n';

const cjk = '[\\u3000-\\u303f\\u3400-\\u9fff\\uff00-\\uffef]';
const asciiBesideChinese = new RegExp(`${cjk} ?[:,;?!()]|[:,;?!()] ?${cjk}`);

describe('Chinese punctuation', () => {
  it.each(['zh-CN', 'zh-TW'] as const)('%s puts no ASCII colon, comma, semicolon, mark or bracket beside Chinese text', (language) => {
    const offending: string[] = [];
    for (const [feature, texts] of Object.entries(featureTexts)) {
      for (const [key, text] of Object.entries(texts[language] as Record<string, string>)) {
        if (asciiBesideChinese.test(text)) offending.push(`${feature}.${key}: ${text}`);
      }
    }
    expect(offending).toEqual([]);
  });

  it('the rule catches what it is meant to', () => {
    expect(['安全备份: x', 'x (备份)', '备份,然后', '是否继续?', 'cc-switch.db: 删除'].filter((text) => !asciiBesideChinese.test(text))).toEqual([]);
    expect(['安全备份：x', 'cc-switch.db：删除', 'HTTP 404: Not Found', '（line 1, column 2）'].filter((text) => asciiBesideChinese.test(text))).toEqual([]);
  });

  // One quote style per language: Simplified Chinese “”, Traditional Chinese 「」.
  it.each([
    ['zh-CN', /[「」]/],
    ['zh-TW', /[“”]/],
  ] as const)('%s quotes one way in every text', (language, other) => {
    const offending: string[] = [];
    for (const [feature, texts] of Object.entries(featureTexts)) {
      for (const [key, text] of Object.entries(texts[language] as Record<string, string>)) {
        if (other.test(text)) offending.push(`${feature}.${key}: ${text}`);
      }
    }
    expect(offending).toEqual([]);
  });

  it.each([
    ['zh-CN', '不支持工具“codex”。'],
    ['zh-TW', '不支援工具「codex」。'],
    ['en', "Tool 'codex' is not supported."],
  ] as const)('a message the program quotes with corner brackets reads in %s with the page\'s quotes', (language, shown) => {
    expect(localizeMessage('不支持工具「codex」。', language)).toBe(shown);
  });
});
