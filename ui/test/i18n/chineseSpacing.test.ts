// Chinese pages set a Latin word or a number off from Chinese text with one space ("返回 VarnelAI
// 刷新检测"), the rule most of their texts already kept, and never put a space between two Chinese
// characters ("环境净化的配置备份", never "环境净化 的配置备份"). A placeholder's value is not known
// until it is shown, so the translator keeps the rule where a value meets the text beside it.
import { describe, expect, it } from 'vitest';
import { featureTexts } from '../../src/i18n/dictionaries';
import { makeTranslator } from '../../src/i18n';
import type { DictionarySet } from '../../src/i18n/translate';

const chinese = '[\\u3400-\\u9fff]';
const latin = '[A-Za-z0-9]';
const latinWithoutSpace = new RegExp(`${chinese}${latin}|${latin}${chinese}`);
const spaceBetweenChinese = new RegExp(`${chinese}\\s+${chinese}`);

/** What a text writes itself: the parts between its placeholders. */
const ownParts = (text: string) => text.split(/\{\{[^}]*\}\}/);

function breaksTheRule(text: string): boolean {
  return ownParts(text).some((part) => latinWithoutSpace.test(part) || spaceBetweenChinese.test(part));
}

describe('spaces in Chinese texts', () => {
  it.each(['zh-CN', 'zh-TW'] as const)('%s sets every Latin word off with a space and puts none between Chinese characters', (language) => {
    const offending: string[] = [];
    for (const [feature, texts] of Object.entries(featureTexts)) {
      for (const [key, text] of Object.entries(texts[language] as Record<string, string>)) {
        if (breaksTheRule(text)) offending.push(`${feature}.${key}: ${text}`);
      }
    }
    expect(offending).toEqual([]);
  });

  it('the rule catches what it is meant to', () => {
    const broken = ['返回VarnelAI刷新检测', '导致VarnelAI 写入', '环境净化 的配置备份', '共3个', '下载VarnelAI'];
    const kept = ['返回 VarnelAI 刷新检测', 'Claude Desktop 的配置', '共 3 个', '{{name}}不能为空', 'cc-switch.db：删除', '（ID：{{id}}）'];
    expect(broken.filter((text) => !breaksTheRule(text))).toEqual([]);
    expect(kept.filter(breaksTheRule)).toEqual([]);
  });

  const texts: DictionarySet = {
    en: { joined: '{{name}} backup', led: 'Restore {{name}}', listed: '{{label}}: {{value}}' },
    'zh-CN': { joined: '{{name}} 的配置备份', led: '恢复 {{name}} 的官方登录态', listed: '{{label}}：{{value}}', tight: '{{field}}不能为空' },
    'zh-TW': { joined: '{{name}} 的設定備份', led: '還原 {{name}} 的官方登入狀態', listed: '{{label}}：{{value}}', tight: '{{field}}不能為空' },
  };

  it.each([
    ['zh-CN', 'joined', { name: '环境净化' }, '环境净化的配置备份'],
    ['zh-CN', 'joined', { name: 'Claude Desktop' }, 'Claude Desktop 的配置备份'],
    ['zh-CN', 'led', { name: '环境净化' }, '恢复环境净化的官方登录态'],
    ['zh-CN', 'led', { name: 'ChatGPT Desktop' }, '恢复 ChatGPT Desktop 的官方登录态'],
    ['zh-TW', 'joined', { name: '環境淨化' }, '環境淨化的設定備份'],
    ['zh-TW', 'led', { name: 'Codex' }, '還原 Codex 的官方登入狀態'],
    ['zh-CN', 'tight', { field: 'Base URL' }, 'Base URL 不能为空'],
    ['zh-CN', 'tight', { field: '名称' }, '名称不能为空'],
    // Full-width punctuation takes no space; a value's own spaces stay.
    ['zh-CN', 'listed', { label: '已安装', value: 'Claude Desktop、ChatGPT Desktop' }, '已安装：Claude Desktop、ChatGPT Desktop'],
    ['zh-CN', 'joined', { name: '我的 密钥' }, '我的 密钥的配置备份'],
    ['en', 'joined', { name: '环境净化' }, '环境净化 backup'],
  ] as const)('%s %s with %j reads "%s"', (language, key, params, shown) => {
    expect(makeTranslator(language, texts)(key as never, params)).toBe(shown);
  });
});
