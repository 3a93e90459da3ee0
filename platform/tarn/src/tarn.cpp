// tarn: implementation follows.
