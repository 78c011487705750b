// Ends the program as the interface does once the user confirmed.
import { invoke } from './bridge.js';

invoke('exit_desktop_app');
