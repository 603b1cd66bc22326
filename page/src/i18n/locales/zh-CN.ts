import zhMessages from '../messages/zh-CN.json';
import type { Messages } from '../messages';

export const ZH_MESSAGES: Messages = zhMessages;
