import ruMessages from '../messages/ru-RU.json';
import type { Messages } from '../messages';

export const RU_MESSAGES: Messages = ruMessages;
